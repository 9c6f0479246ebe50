#pragma once
// gtest's ASSERT_* return from the function, which a coroutine cannot do:
// CO_ASSERT records the failure and ends a coroutine that returns nothing.
#include <gtest/gtest.h>

#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)
