/*
 * Checks the file records and write replies the service sends and turns a checked record into one
 * display line. decode_file_info hands every expected member to a ResponseFields collector, asks
 * it for a status only once all keys have been visited, and then returns the input value itself.
 * file_info_line reads the same members without any checks, so a missing or mistyped member shows
 * as an empty string or 0. decode_file_write collects a path and a size into a FileWrite in the
 * same collect-then-check way.
 */
#include "internal/command/files/file_info.hpp"

#include <string>

#include "internal/api/api.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/presentation.hpp"

namespace vorn::command {

namespace {

// Builds the name used in error messages; for example, label "response.file" and key "mode" give
// "response.file.mode".
std::string member_label(std::string_view label, std::string_view key) {
  std::string out(label);
  out += '.';
  out += key;
  return out;
}

std::string string_member(const json::Value& info, std::string_view key) {
  const json::Value* member = info.find(key);
  // A missing member or a non-string member gives an empty string instead of a failure, so a
  // record that was never checked still formats.
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

std::int64_t integer_member(const json::Value& info, std::string_view key) {
  const json::Value* member = info.find(key);
  // A missing member or one that as_int64 cannot convert gives 0.
  return member != nullptr ? member->as_int64().value_or(0) : 0;
}

}  // namespace

Result<json::Value> decode_file_info(const json::Value& value, std::string_view label) {
  auto object = api::object(value, label);
  // A non-object fails here with api::object's own error, before any member is looked at.
  if (!object) return fail(object.error());
  ResponseFields fields;
  for (std::string_view key : {"name", "type", "mode", "mtime"}) {
    fields.text(value.find(key), member_label(label, key));
  }
  for (std::string_view key : {"size", "uid", "gid"}) {
    fields.integer(value.find(key), member_label(label, key));
  }
  // ResponseFields records the failures while every key is visited, and only this status call
  // turns them into the result.
  if (auto st = fields.status(); !st) return fail(st.error());
  // The record is passed back unchanged, so extra members the service sends still reach JSON
  // output.
  return value;
}

std::string file_info_line(const json::Value& info) {
  return string_member(info, "name") + "  " + string_member(info, "type") + "  " +
         std::to_string(integer_member(info, "size")) + " bytes  " + string_member(info, "mode") + "  " +
         std::to_string(integer_member(info, "uid")) + ":" + std::to_string(integer_member(info, "gid")) + "  " +
         human_timestamp(string_member(info, "mtime"));
}

Result<FileWrite> decode_file_write(const json::Value& reply) {
  ResponseFields fields;
  FileWrite out;
  out.path = fields.text(reply.find("path"), "response.path");
  out.size = fields.integer(reply.find("size"), "response.size");
  if (auto st = fields.status(); !st) return fail(st.error());
  return out;
}

}  // namespace vorn::command
