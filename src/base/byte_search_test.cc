#include "base/byte_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace qm {
namespace {

// Searches a copy that ends where the text ends, so that the address
// sanitizer sees any read past it.
size_t FindExact(const ByteSearch& search, const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  return search.Find(std::string_view(copy.get(), text.size()));
}

// Every needle at every place of texts of every length up to a few vector
// widths, among bytes that share the needle's first or last byte, and the
// same texts with the needle cut short at the end.
TEST(ByteSearch, FindsWhatFindFindsWhereverTheNeedleSits) {
  for (std::string needle : std::initializer_list<std::string>{"k", "ke", "key", "test-key-0123456789", "aXa", std::string(40, 'a') + "b"}) {
    ByteSearch search(needle);
    for (size_t size = 0; size <= 80; ++size) {
      for (char fill : {'x', needle.front(), needle.back()}) {
        std::string text(size, fill);
        ASSERT_EQ(FindExact(search, text), text.find(needle)) << needle << " in " << text;
        for (size_t at = 0; at + needle.size() <= size; ++at) {
          std::string with = text;
          with.replace(at, needle.size(), needle);
          ASSERT_EQ(FindExact(search, with), with.find(needle)) << needle << " in " << with;
          std::string cut = with.substr(0, at + needle.size() - 1);
          ASSERT_EQ(FindExact(search, cut), cut.find(needle)) << needle << " in " << cut;
        }
      }
    }
  }
}

// Texts of few distinct bytes match the needle's ends almost everywhere,
// which uses up the budget of full comparisons; the search must still find
// the first copy, whether it lies before or after that point.
TEST(ByteSearch, AgreesWithFindOnTextsFullOfNearMisses) {
  std::mt19937 rng(7);
  for (std::string needle : std::initializer_list<std::string>{"abab", "aab", "abba", std::string(30, 'a') + "b" + std::string(30, 'a')}) {
    ByteSearch search(needle);
    for (int round = 0; round < 300; ++round) {
      std::string text(std::uniform_int_distribution<size_t>(0, 20000)(rng), 'a');
      for (char& c : text) c = "ab"[rng() % 8 == 0];
      ASSERT_EQ(search.Find(text), text.find(needle)) << needle << " round " << round;
    }
  }
  ByteSearch search("test-key");
  EXPECT_EQ(search.Find(""), std::string::npos);
  EXPECT_EQ(ByteSearch("").Find("anything"), 0u);
  EXPECT_TRUE(search.In(std::string(100000, 't') + "test-key"));
  EXPECT_FALSE(search.In(std::string(100000, 't') + "test-ke"));
}

}  // namespace
}  // namespace qm
