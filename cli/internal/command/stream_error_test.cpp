/*
 * Checks both sides of streamed_error. After frames in JSON mode, the failure becomes one error
 * frame on standard output plus a bare ExitError; otherwise the error passes through untouched.
 */
#include "internal/command/stream_error.hpp"

#include <gtest/gtest.h>

#include "internal/api/api.hpp"

namespace vorn::command {
namespace {

// Each case shows a different normalisation. An API error keeps its code, a wrapped cancellation
// becomes code interrupted with status 130, and a plain error gets api_error with its text written
// unescaped.
TEST(StreamedError, EndsAJSONStreamWithAnErrorFrame) {
  struct Case {
    const char* name;
    Error in;
    std::string frame;
    int status;
  } cases[] = {
      {"api failure", api::make_error("request timed out", "timeout", 1),
       R"({"type":"error","success":false,"code":"timeout","error":"request timed out"})", 1},
      {"interruption", Error::wrap("reading events", canceled_error()),
       R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})", 130},
      {"plain error, not HTML-escaped", Error("bad <frame> & more"),
       R"({"type":"error","success":false,"code":"api_error","error":"bad <frame> & more"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter out, err;
    Error got = streamed_error(output::Writer(out, err, true), true, c.in);
    EXPECT_EQ(out.str(), c.frame + "\n");
    EXPECT_EQ(err.str(), "");
    ASSERT_NE(got.find<output::ExitError>(), nullptr);
    EXPECT_EQ(got.find<output::ExitError>()->status, c.status);
    // No output::Error may remain, or the usual error envelope would follow the frame.
    EXPECT_EQ(got.find<output::Error>(), nullptr) << "nothing more may be printed";
  }
}

TEST(StreamedError, LeavesOtherFailuresToTheUsualOutput) {
  Error timeout = api::make_error("request timed out", "timeout", 1);
  struct Case {
    const char* name;
    bool json;
    bool started;
  } cases[] = {{"human mode after frames", false, true}, {"JSON before any frame", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter out, err;
    Error got = streamed_error(output::Writer(out, err, c.json), c.started, timeout);
    EXPECT_EQ(out.str(), "");
    ASSERT_NE(got.find<api::Error>(), nullptr);
    EXPECT_EQ(got.find<api::Error>()->code, "timeout");
  }

  io::StringWriter out, err;
  // An error that already is a bare exit status writes no frame and keeps its status.
  Error exited = streamed_error(output::Writer(out, err, true), true, output::exit_error(3));
  EXPECT_EQ(out.str(), "");
  ASSERT_NE(exited.find<output::ExitError>(), nullptr);
  EXPECT_EQ(exited.find<output::ExitError>()->status, 3);

  // A stream that can no longer be written still yields the exit status, and nothing spills onto
  // standard error.
  io::FailingWriter broken("broken pipe");
  Error unwritten = streamed_error(output::Writer(broken, err, true), true, timeout);
  ASSERT_NE(unwritten.find<output::ExitError>(), nullptr);
  EXPECT_EQ(unwritten.find<output::ExitError>()->status, 1);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace vorn::command
