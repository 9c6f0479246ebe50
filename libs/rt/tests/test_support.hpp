#pragma once
// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#include <gtest/gtest.h>

#define CO_ASSERT(cond)                                  \
  do {                                                   \
    if (!(cond)) {                                       \
      ADD_FAILURE() << "assertion failed: " << #cond;    \
      co_return;                                         \
    }                                                    \
  } while (0)
