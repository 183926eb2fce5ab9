#include "base/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace deck {
namespace {

TEST(PublishedTest, ReadersSeeWholeVersionsAndOldOnesStay) {
  struct Pair {
    int a = 0;
    std::string b = "0";
  };
  Published<Pair> p;
  const Pair& first = p.Get();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const Pair& v = p.Get();
        // A version is never seen half written, and never goes back.
        if (v.b != std::to_string(v.a) || v.a < last) torn.fetch_add(1);
        last = v.a;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    if (i % 2) {
      p.Publish(Pair{i, std::to_string(i)});
    } else {
      p.Update([i](Pair& v) {
        v.a = i;
        v.b = std::to_string(i);
      });
    }
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(p.Get().a, 2000);
  EXPECT_EQ(first.b, "0");  // an early reference is still the version it was
}

}  // namespace
}  // namespace deck
