#pragma once

// The thread that reads one shell channel and hands its blocks over as they
// arrive. It parses nothing.

#include <QByteArray>
#include <QThread>
#include <atomic>
#include <memory>

namespace tv {

namespace ssh {
class Channel;
}
namespace recording {
class Recorder;
}

class ShellReader : public QThread {
    Q_OBJECT
  public:
    static constexpr std::size_t BLOCK = 32768;
    static constexpr int PAUSE_POLL_MS = 20;

    explicit ShellReader(std::shared_ptr<ssh::Channel> channel, QObject* parent = nullptr);
    ~ShellReader() override;

    // Each block goes to the recorder before it is handed over; a recorder
    // withdrawn mid-write stays alive until that write ends.
    void set_recorder(std::shared_ptr<recording::Recorder> recorder) {
        recorder_.store(std::move(recorder));
    }
    void set_paused(bool paused) { paused_.store(paused); }
    bool paused() const { return paused_.load(); }
    // The loop ends at its next look; closing the channel wakes a waiting read.
    void stop() { stop_.store(true); }

  signals:
    void data_received(const QByteArray& block);
    // The channel ended by itself (never after stop).
    void closed();

  protected:
    void run() override;

  private:
    std::shared_ptr<ssh::Channel> channel_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<std::shared_ptr<recording::Recorder>> recorder_;
};

}  // namespace tv
