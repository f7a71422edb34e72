#include "kz/rtc/error.hpp"
