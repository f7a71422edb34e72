// The same leak-checker exceptions as the window layer's tests.
#include "../../kz-platform-x11/tests/lsan_suppressions.cpp"
