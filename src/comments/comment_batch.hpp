// Comments waiting for a save, their texts packed into one buffer: a batch costs a few
// allocations whatever its size instead of several per comment, and clearing it keeps them for
// the next batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comments/comment_record.hpp"

namespace tarnwick::comments {

class CommentBatch {
 public:
  // Copies the comment's texts.
  void push_back(const CommentView& comment);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Keeps the allocations, unless they hold far more than an everyday batch.
  void clear();
  void swap(CommentBatch& other) noexcept;

  // Calls `visit(const CommentView&)` for each comment in order; the views are valid during the
  // call.
  template <class Visit>
  void for_each(Visit&& visit) const {
    std::vector<std::string_view> avatars;
    for (const Entry& e : entries_) {
      avatars.clear();
      for (std::uint32_t i = 0; i < e.avatar_count; ++i) {
        avatars.push_back(text(avatars_[e.avatar_begin + i]));
      }
      visit(view(e, avatars));
    }
  }

 private:
  struct Slice {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    Slice id, user_id, user_short_id, username, secUid, content, platform;
    std::uint32_t avatar_begin = 0;
    std::uint32_t avatar_count = 0;
    std::int64_t timestamp = 0;
  };

  Slice put(std::string_view text);
  std::string_view text(Slice s) const { return std::string_view(text_).substr(s.offset, s.size); }
  CommentView view(const Entry& e, const std::vector<std::string_view>& avatars) const;

  std::string text_;
  std::vector<Slice> avatars_;
  std::vector<Entry> entries_;
};

}  // namespace tarnwick::comments
