#include "comments/comment_batch.hpp"

#include <limits>
#include <span>
#include <stdexcept>

namespace tarnwick::comments {

namespace {

// Past this a batch's buffers are given back instead of kept for the next one.
constexpr std::size_t kKeptText = 1024 * 1024;
constexpr std::size_t kKeptEntries = 4096;

}  // namespace

CommentBatch::Slice CommentBatch::put(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
    throw std::length_error("comment batch too large");
  }
  const Slice slice{static_cast<std::uint32_t>(text_.size()),
                    static_cast<std::uint32_t>(text.size())};
  text_.append(text);
  return slice;
}

void CommentBatch::push_back(const CommentView& c) {
  // All or nothing: a comment that does not fit leaves the batch as it was.
  const std::size_t text_before = text_.size();
  const std::size_t avatars_before = avatars_.size();
  try {
    Entry e;
    e.id = put(c.id);
    e.user_id = put(c.user_id);
    e.user_short_id = put(c.user_short_id);
    e.username = put(c.username);
    e.secUid = put(c.secUid);
    e.content = put(c.content);
    e.platform = put(c.platform);
    e.avatar_begin = static_cast<std::uint32_t>(avatars_.size());
    e.avatar_count = static_cast<std::uint32_t>(c.avatarThumb.size());
    for (std::size_t i = 0; i < c.avatarThumb.size(); ++i)
      avatars_.push_back(put(c.avatarThumb[i]));
    e.timestamp = c.timestamp;
    entries_.push_back(e);
  } catch (...) {
    text_.resize(text_before);
    avatars_.resize(avatars_before);
    throw;
  }
}

void CommentBatch::clear() {
  if (text_.capacity() > kKeptText || entries_.capacity() > kKeptEntries) {
    CommentBatch().swap(*this);
    return;
  }
  text_.clear();
  avatars_.clear();
  entries_.clear();
}

void CommentBatch::swap(CommentBatch& other) noexcept {
  text_.swap(other.text_);
  avatars_.swap(other.avatars_);
  entries_.swap(other.entries_);
}

CommentView CommentBatch::view(const Entry& e, const std::vector<std::string_view>& avatars) const {
  CommentView v;
  v.id = text(e.id);
  v.user_id = text(e.user_id);
  v.user_short_id = text(e.user_short_id);
  v.username = text(e.username);
  v.secUid = text(e.secUid);
  v.avatarThumb = TextList(std::span<const std::string_view>(avatars));
  v.content = text(e.content);
  v.timestamp = e.timestamp;
  v.platform = text(e.platform);
  return v;
}

}  // namespace tarnwick::comments
