#include "evx.h"
#include <gtest/gtest.h>
