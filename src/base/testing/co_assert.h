// Fatal assertions for tests written as tasks: gtest's ASSERT_* return
// from the function, which a coroutine cannot; these co_return instead.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)               \
  do {                                     \
    bool qm_ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(qm_ok_) << #cond;          \
    if (!qm_ok_) co_return;                \
  } while (0)

#define CO_ASSERT_EQ(a, b)                 \
  do {                                     \
    bool qm_ok_ = ((a) == (b));            \
    EXPECT_EQ(a, b);                       \
    if (!qm_ok_) co_return;                \
  } while (0)
