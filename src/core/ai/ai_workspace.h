#pragma once

// The agent's working copy: a private folder with the trees "work" (what the
// model sees and edits) and "orig" (the bytes as fetched), the server folders
// mounted into it, the file tools the model calls, and the list of changes
// with their diffs. Files are fetched the moment the model first needs them.
// Used by one thread at a time, handed over by the page.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/ai/ai_provider.h"

namespace tv {
class SSHSession;
}

namespace tv::ai {

inline constexpr uint64_t MAX_FILE_BYTES = 256000;
inline constexpr uint64_t MAX_TOTAL_BYTES = 8000000;
inline constexpr size_t MAX_FILES = 500;
// What one folder listing sends the model at most; the rest is counted.
inline constexpr size_t LIST_MAX_ENTRIES = 500;
inline constexpr size_t LIST_MAX_BYTES = 32000;
// A model's path: bytes in all and per component.
inline constexpr size_t MAX_PATH_BYTES = 4096;
inline constexpr size_t MAX_NAME_BYTES = 255;

inline constexpr const char* SKIP_SYMLINK = "symlink";
inline constexpr const char* SKIP_TOO_BIG = "too_big";
inline constexpr const char* SKIP_BINARY = "binary";
inline constexpr const char* SKIP_UNREADABLE = "unreadable";
inline constexpr const char* SKIP_EXCLUDED = "excluded";
inline constexpr const char* SKIP_LIMIT_FILES = "limit_files";
inline constexpr const char* SKIP_LIMIT_BYTES = "limit_bytes";
inline constexpr const char* SKIP_SPECIAL = "special";

// The eight skip codes, in table order.
const std::vector<std::string>& skip_codes();
// The folder names the agent does not open.
const std::vector<std::string>& skip_dirs();
bool is_skip_dir(const std::string& name);

inline constexpr const char* TREE_WORK = "work";
inline constexpr const char* TREE_ORIG = "orig";

// A refused path or a broken rule; its text goes to the model.
class SandboxError : public std::runtime_error {
  public:
    explicit SandboxError(const std::string& text) : std::runtime_error(text) {}
};

// Two of the folders to open are one folder on the server, or one lies inside
// the other: a server file would be worked on twice.
class FolderOverlap : public SandboxError {
  public:
    FolderOverlap(std::string inner_folder, std::string outer_folder, bool one_folder)
        : SandboxError("folders overlap: " + inner_folder + " and " + outer_folder),
          inner(std::move(inner_folder)),
          outer(std::move(outer_folder)),
          same(one_folder) {}
    std::string inner;  // as written
    std::string outer;
    bool same = false;  // both are one folder
};

// Whether `inner` is `outer` or lies inside it (normalised absolute paths).
bool folder_within(const std::string& inner, const std::string& outer);

class Sandbox {
  public:
    // mkdtemp in the system's temporary folder: 0700 from the start.
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string tree(const char* name = TREE_WORK) const;

    // The local path of a model's path inside a tree; SandboxError when refused.
    std::string resolve(const std::string& path, const char* tree = TREE_WORK) const;
    void cleanup();

  private:
    std::string root_;
};

struct Mount {
    std::string remote{};  // absolute, normalised, no trailing slash ("/" for the root)
    std::string name{};
};

struct WorkFile {
    std::string rel{};
    std::string remote{};
    uint64_t size = 0;
    uint32_t mode = 0644;
    long long uid = -1;
    long long gid = -1;
    std::string skipped{};
};

struct Change {
    std::string rel{};
    std::string remote{};
    bool is_new = false;
    std::string before{};
    std::string after{};
    std::string diff{};
    int added = 0;
    int removed = 0;
};

class Workspace {
  public:
    explicit Workspace(std::string host_label = {});
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& host_label() const { return host_label_; }
    const Sandbox& sandbox() const { return *sandbox_; }
    const std::vector<Mount>& mounts() const { return mounts_; }
    const std::map<std::string, WorkFile>& files() const { return files_; }
    uint64_t total_bytes() const { return total_bytes_; }
    std::shared_ptr<SSHSession> session() const { return session_; }

    // Blocking: one listing per folder; fails as a whole, with FolderOverlap
    // when two folders are one on the server (links resolved) or nest.
    std::vector<Mount> open(std::shared_ptr<SSHSession> session,
                            const std::vector<std::string>& folders);

    std::string normalize(const std::string& path) const;
    const Mount* mount_for(const std::string& path) const;
    std::string remote_path(const std::string& path) const;

    std::string list_directory(const std::string& path);
    std::string read_file(const std::string& path);
    std::string propose_edit(const std::string& path, const std::string& new_content);

    std::vector<Change> changes() const;
    // The fetched bytes of a file ("orig" tree), or nothing for a new file.
    bool original_bytes(const std::string& rel, std::string& out) const;
    void revert(const std::string& path);
    void revert_all();
    void cleanup();

    // Tests: records an entry as a fetch would.
    void _record(const WorkFile& entry) { files_[entry.rel] = entry; }

  private:
    SSHSession& need_session() const;
    void check_way(const std::string& key, bool include_last) const;
    const WorkFile* ensure_local(const std::string& path);
    const WorkFile& fetch_file(const std::string& key, const std::string& remote);

    std::string host_label_;
    std::unique_ptr<Sandbox> sandbox_;
    std::vector<Mount> mounts_;
    std::map<std::string, WorkFile> files_;
    uint64_t total_bytes_ = 0;
    std::shared_ptr<SSHSession> session_;
};

// The three file tools, in order.
const ToolSpec& tool_list();
const ToolSpec& tool_read();
const ToolSpec& tool_edit();
const std::vector<ToolSpec>& file_tools();
// The system prompt of every agent request; `commands` when the run offers
// the command tool.
std::string system_prompt(bool commands = false);

// One call of a file tool; refusals become error results. A failure of the
// connection or the SFTP channel leaves it.
ToolResult execute(Workspace& workspace, const ToolCall& call);

// Whether a failure is the server's answer about a path (no such file,
// permission denied) rather than a failure of the link, which ends a run.
bool server_answer(const std::exception_ptr& error);

// At most `limit` + 1 bytes from the start of a server file.
std::string read_remote(SSHSession& session, const std::string& path, uint64_t limit);

// Refuses (SandboxError) a model's path holding a control character or
// longer than the server's file system takes.
void check_model_path(const std::string& path);

bool is_binary(std::string_view chunk);
// Letters, digits, "-", "_" and "." kept, the rest "_"; dots and underscores
// trimmed; "root" when nothing is left.
std::string safe_name(const std::string& text);
// POSIX normalisation of an absolute or relative path.
std::string normalize_posix(const std::string& path);
// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);
// UTF-8 with each invalid sequence as U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace tv::ai
