#pragma once

// Whole files between this machine's disk and the server, with many requests
// in flight, which is what makes them fast over links with latency: the
// download keeps a window of reads that shrinks while answers queue up, the
// upload frames its writes to fill whole SSH packets.

#include <cstdint>
#include <functional>
#include <string>

#include "core/ssh/sftp_client.h"

namespace tv::sftp {

// Called after each block with the bytes moved so far and the total; return
// false to stop the transfer there.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Whole files by path; throw Cancelled when `progress` asks to stop.
uint64_t get_file(SftpClient& client, const std::string& remote, const std::string& local,
                  const Progress& progress = {});
uint64_t put_file(SftpClient& client, const std::string& local, const std::string& remote,
                  const Progress& progress = {});

// The same over a local descriptor the caller opened and an open server
// file, so that callers choose where each side is written; `local_name`
// names the local side in errors.
// LimitExceeded once more than `max_bytes` arrived (a file that grows).
uint64_t download(File& source, int local_fd, const Progress& progress = {},
                  const std::string& local_name = {}, uint64_t max_bytes = UINT64_MAX);
uint64_t upload(int local_fd, File& target, const Progress& progress = {},
                const std::string& local_name = {});

}  // namespace tv::sftp
