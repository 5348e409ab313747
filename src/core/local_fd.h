#pragma once

// A descriptor of this machine's file system, closed when it goes.

#include <unistd.h>

#include <utility>

namespace tv {

class LocalFd {
  public:
    explicit LocalFd(int fd) : fd_(fd) {}
    ~LocalFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    LocalFd(const LocalFd&) = delete;
    LocalFd& operator=(const LocalFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace tv
