#include "ui/sections/terminal/shell_reader.h"

#include "core/recording/session_record.h"
#include "core/ssh/ssh_client.h"

namespace tv {

ShellReader::ShellReader(std::shared_ptr<ssh::Channel> channel, QObject* parent)
    : QThread(parent), channel_(std::move(channel)) {}

ShellReader::~ShellReader() = default;

void ShellReader::run() {
    while (!stop_.load()) {
        if (paused_.load()) {
            msleep(PAUSE_POLL_MS);
            continue;
        }
        std::string block;
        try {
            block = channel_->recv(BLOCK);
        } catch (const ssh::TimeoutError&) {
            continue;  // the channel's wait is bounded: look at the flags again
        } catch (const std::exception&) {
            break;
        }
        // Teardown closes the channel after setting stop: that empty read is no end.
        if (stop_.load()) return;
        if (block.empty()) break;
        // Stamped as it arrives, before the interface thread sees it.
        if (const auto recorder = recorder_.load()) recorder->write(block.data(), block.size());
        emit data_received(QByteArray(block.data(), static_cast<qsizetype>(block.size())));
    }
    if (!stop_.load()) emit closed();
}

}  // namespace tv
