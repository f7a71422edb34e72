// The same leak-checker exceptions as the window layer's tests.
#include "../../kz-platform/tests/lsan_suppressions.cpp"
