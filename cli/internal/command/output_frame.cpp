#include "internal/command/output_frame.hpp"

#include <algorithm>

namespace vorn::command {

namespace {

// The most a frame gathers before it writes: a large write costs no more per
// byte than a larger one, and the buffer stays within the cache.
constexpr std::size_t kPiece = 256 * 1024;
// The shortest text written straight from where it lies rather than gathered.
constexpr std::size_t kStraight = 16 * 1024;
// The decoded text of a chunk that is re-encoded, a piece at a time.
constexpr std::size_t kDecodePiece = 64 * 1024;

constexpr std::string_view kChunkMembers[] = {"stdout", "stderr"};

}  // namespace

const json::LentString* OutputFrame::chunk(std::string_view member) const {
  for (const json::LentString& l : lent) {
    if (l.name == member) return &l;
  }
  return nullptr;
}

bool OutputFrame::has_text(std::string_view member) const {
  if (const json::LentString* l = chunk(member)) return !l->literal.empty();
  const json::Value* v = value.find(member);
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

Status parse_output_frame(std::string_view line, OutputFrame& frame) {
  auto parsed = json::parse_lending(line, kChunkMembers, frame.lent);
  if (!parsed) return fail(parsed.error());
  frame.value = std::move(*parsed);
  return ok();
}

void FrameWriter::start(io::Writer& to) {
  to_ = &to;
  buffer_.clear();
}

Status FrameWriter::flush_if_full() {
  if (buffer_.size() < kPiece) return ok();
  Status st = to_->write(buffer_);
  buffer_.clear();
  return st;
}

Status FrameWriter::add(std::string_view bytes) {
  // A long text goes straight from its line: a copy of it costs more than the
  // write or two it saves.
  if (bytes.size() >= kStraight) {
    if (!buffer_.empty()) {
      if (auto st = to_->write(buffer_); !st) return st;
      buffer_.clear();
    }
    return to_->write(bytes);
  }
  if (buffer_.size() + bytes.size() > kPiece) {
    if (auto st = to_->write(buffer_); !st) return st;
    buffer_.clear();
  }
  buffer_.append(bytes);
  return ok();
}

Status FrameWriter::add_text(const OutputFrame& frame, std::string_view member) {
  const json::LentString* chunk = frame.chunk(member);
  if (chunk == nullptr) {
    const json::Value* v = frame.value.find(member);
    return add(v != nullptr ? v->as_string() : std::string_view());
  }
  if (chunk->plain) return add(chunk->literal);
  json::LentDecoder text(chunk->literal);
  while (text.next(buffer_, kPiece - std::min(buffer_.size(), kPiece))) {
    if (auto st = flush_if_full(); !st) return st;
  }
  return ok();
}

Status FrameWriter::add_json(const json::LentString& chunk) {
  buffer_ += '"';
  if (chunk.plain) {
    if (auto st = add(chunk.literal); !st) return st;
  } else {
    json::LentDecoder text(chunk.literal);
    decoded_.clear();
    while (text.next(decoded_, kDecodePiece)) {
      json::write_string_body(buffer_, decoded_);
      decoded_.clear();
      if (auto st = flush_if_full(); !st) return st;
    }
  }
  buffer_ += '"';
  return ok();
}

Status FrameWriter::add_object(const json::Value& object, const std::vector<json::LentString>& lent) {
  // Kept from frame to frame, like the buffers: a stream is many frames.
  std::vector<const json::Member*>& members = order_;
  members.clear();
  for (const json::Member& m : object.members()) members.push_back(&m);
  // The writer's own order: a map's keys sorted byte-wise, a record's as set.
  if (object.sorted_keys()) {
    std::ranges::stable_sort(members, {}, [](const json::Member* m) -> const std::string& { return m->key; });
  }
  buffer_ += '{';
  for (const json::Member* m : members) {
    if (m != members.front()) buffer_ += ',';
    json::write_string(buffer_, m->key);
    buffer_ += ':';
    auto chunk = std::ranges::find(lent, m->key, &json::LentString::name);
    if (chunk != lent.end() && m->value.is_string()) {
      if (auto st = add_json(*chunk); !st) return st;
    } else {
      json::write_to(buffer_, m->value);
    }
  }
  buffer_ += '}';
  return ok();
}

Status FrameWriter::finish() {
  if (buffer_.empty()) return ok();
  Status st = to_->write(buffer_);
  buffer_.clear();
  return st;
}

}  // namespace vorn::command
