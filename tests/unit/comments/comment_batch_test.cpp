// The save buffer's packed comments come back as they went in, in order, across reuse.
#include "comments/comment_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::comments {
namespace {

std::vector<CommentRecord> read_back(const CommentBatch& batch) {
  std::vector<CommentRecord> out;
  batch.for_each([&](const CommentView& c) { out.push_back(to_record(c)); });
  return out;
}

TEST(CommentBatch, KeepsEveryFieldOfEveryCommentInOrderAcrossClears) {
  const std::vector<CommentRecord> first = {
      {"7312000000000000001",
       "3856000000000000007",
       "2020000007",
       "观众7",
       "MS4wLjABAAAA7",
       {"https://p3.example/7.jpeg", "https://p6.example/7.jpeg", ""},
       "老师好",
       1741338301000,
       "douyin"},
      {"2", "", "", "", "", {}, std::string("nul\0inside", 10), -1, ""},
      {"3", "u", "", "名", "", {"only"}, std::string(5000, 'x'), 0, "wechat"},
  };
  CommentBatch batch;
  for (const auto& r : first) batch.push_back(r);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(read_back(batch), first);

  // Reused after a clear and after a swap, nothing of the earlier comments shows through.
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(read_back(batch).empty());
  const CommentRecord later{"9", "u9", "s9", "后来", "sec", {"a"}, "短", 5, "douyin"};
  batch.push_back(later);
  CommentBatch other;
  other.swap(batch);
  EXPECT_TRUE(batch.empty());
  other.push_back(first[1]);
  EXPECT_EQ(read_back(other), (std::vector<CommentRecord>{later, first[1]}));
}

}  // namespace
}  // namespace tarnwick::comments
