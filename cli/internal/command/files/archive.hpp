// Tar packing and unpacking for the recursive file transfers.
//
// Both directions are one uncompressed POSIX tar stream: ustar headers, with PAX
// records where a name or value does not fit. Only regular files and directories
// travel, with permission bits and whole-second modification times and never an
// owner, so nothing in an archive from us says more about the workstation than
// the tree itself.
//
// `pack` produces the stream on its own thread, feeding a synchronous pipe whose
// readable end becomes the request body; a file that changes while it is copied
// fails the stream instead of arriving with a silently wrong size. `unpack`
// extracts a received stream into a staging directory inside the destination,
// refusing every entry that could reach outside it, and moves the results into
// place only once the whole archive was read and no name in the destination
// would be replaced.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/io/pipe.hpp"

namespace vorn::command {

// The readable end of an archive that `pack` is producing. Closing it (the
// destructor closes too) fails the producer's next write, which ends the
// producer, and waits for the producer thread, so nothing of the upload runs on
// after the command returns. A failed producer shows as a failed read, never as
// a clean end.
class ArchiveStream final : public io::LendingReader {
 public:
  ArchiveStream(std::unique_ptr<io::PipeReader> reader, std::thread producer)
      : reader_(std::move(reader)), producer_(std::move(producer)) {}
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;
  ~ArchiveStream() override;

  Result<std::size_t> read(std::span<char> buf) override;
  Result<std::span<const char>> lend(std::size_t max) override;
  // Idempotent; reads after it fail. Not to be called from two threads at once.
  void close();

 private:
  std::unique_ptr<io::PipeReader> reader_;
  std::thread producer_;
};

// Points inside the producer where a test changes the world.
struct PackSeams {
  // After a regular file's header went out and before its bytes are copied,
  // with the file's full local path.
  std::function<void(const std::string& path)> before_copy;
};

// Checks the local path and starts producing its archive. The three local
// failures are invalid_arguments (exit status 2): "invalid local path: %s",
// "local path does not exist: %s" (both with the path as given) and "cannot
// upload the filesystem root". Everything found while producing ("unsupported
// file type: %s", "file changed while being uploaded: %s", a file that cannot be
// read) reaches the caller only as the failure of a read. The context ends the
// production as closing the stream does.
Result<std::unique_ptr<ArchiveStream>> pack(const Context& ctx, std::string_view local_path, PackSeams seams = {});

// Reads the whole archive from `in` and places its files and directories under
// `destination`, an existing directory. Returns the number of entries read (a
// "." directory entry included). Only plain files and directories are taken: a
// link, a device, a sparse entry or a name that could leave the destination is
// refused ("unsafe archive entry: %s", the name as the archive gave it), and an
// archive must end with its end-of-archive marker, since a stream cut between
// two entries looks complete otherwise. A failure of `in` is returned unchanged;
// every other failure leaves the destination as it was, except a move that
// failed after others had succeeded.
Result<std::size_t> unpack(io::Reader& in, std::string_view destination);

// True when an entry name must be refused: empty, absolute, holding a backslash,
// or with an element ".." (empty elements and "." are allowed).
bool unsafe_archive_name(std::string_view name);

}  // namespace vorn::command
