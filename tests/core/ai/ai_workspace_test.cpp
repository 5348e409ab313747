// The agent's working copy against the loopback sshd: path rules, mounts,
// fetch on demand with its limits and skip codes, the folders on the way,
// edits, changes and reverts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QStringList>
#include <filesystem>

#include "agent_fixture.h"
#include "core/ai/ai_workspace.h"
#include "core/files/sftp_ops.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"

namespace tv::ai {
namespace {

using test::AgentTree;

// Runs one call through execute() and folds both outcomes into one string: an error comes back
// bare, a success behind "ok: ". A test that expects an error therefore fails visibly when the
// call succeeds. The id check holds for every call made this way, since a result has to carry the
// id of the call it answers.
std::string error_of(Workspace& ws, const std::string& tool, const std::string& path,
                     const std::string& content = "x\n") {
    ToolCall call{"id1", tool, Json{{"path", path}}};
    // The other tools are called with a path alone; the default content lets a table of paths
    // include propose_edit rows without spelling out a text.
    if (tool == "propose_edit") call.arguments["new_content"] = content;
    const ToolResult r = execute(ws, call);
    EXPECT_EQ(r.call_id, "id1");
    return r.is_error ? r.content : "ok: " + r.content;
}

// Checks that the folder is closed to other users, then runs resolve() over a table of raw paths,
// a link that leads out, and finally cleanup().
TEST(AgentSandbox, PrivateFolderAndPathRules) {
    Sandbox box;
    struct stat st {};
    ASSERT_EQ(::stat(box.root().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(box.root().find("/tervana-ai-"), std::string::npos);
    struct Case {
        const char* path;
        const char* error;  // empty: accepted
    };
    // Each row fixes the exact message, and so which rule speaks first: ".." alone counts as an
    // empty path, while ".." behind a folder name is parent traversal. Backslashes separate parts
    // just as slashes do, so "a\..\..\x" is caught too. A "." in the middle is harmless, and
    // "a/./b" is accepted.
    const Case cases[] = {
        {"/etc/passwd", "path must be relative to the working copy root"},
        {"C:/x", "path must be relative to the working copy root"},
        {"c:\\x", "path must be relative to the working copy root"},
        {"  ", "empty path"},
        {".", "empty path"},
        {"..", "empty path"},
        {"//", "path must be relative to the working copy root"},
        {"a/../b", "parent traversal"},
        {"a\\..\\..\\x", "parent traversal"},
        {"a/./b", ""},
        {"nginx/nginx.conf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            const std::string local = box.resolve(c.path);
            // Reached when resolve() did not throw. A row that names an error fails here, so a
            // path accepted by mistake cannot pass unnoticed.
            EXPECT_STREQ(c.error, "");
            // rfind() with position 0 can match at the start alone, which makes it a prefix test.
            // The added "/" keeps a sibling whose name merely begins like the tree from passing.
            EXPECT_EQ(local.rfind(box.tree() + "/", 0), 0u);
        } catch (const SandboxError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // A link inside the tree that leads out is caught after resolution.
    std::filesystem::create_directory_symlink("/etc", box.tree() + "/out");
    // The inner handler checks the message and throws again, because EXPECT_THROW has to see the
    // exception leave the block to check its type.
    EXPECT_THROW(
        {
            try {
                box.resolve("out/passwd");
            } catch (const SandboxError& e) {
                EXPECT_STREQ(e.what(), "outside sandbox");
                throw;
            }
        },
        SandboxError);
    // The path is taken before cleanup(), as it is needed afterwards to show that the folder is
    // gone.
    const std::string root = box.root();
    box.cleanup();
    EXPECT_FALSE(std::filesystem::exists(root));
}

// Covers how open() turns server folders into mounts: the cleaned remote path, the short name the
// model uses, and the refusal of folders that overlap.
TEST(AgentWorkspace, MountNamesAndOpening) {
    test::ServerTree t;
    t.root_sh("mkdir -p var/www/app srv/app srv/apps2 'odd name!'");
    Workspace ws;
    // The inputs are untidy on purpose: a trailing slash, a leading space and a doubled slash. The
    // remote paths expected below have none of these.
    const auto mounts = ws.open(
        t.session, {t.path("var/www/app") + "/", " " + t.path("srv//app"), t.path("odd name!")});
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].name, "app");
    EXPECT_EQ(mounts[0].remote, t.path("var/www/app"));
    // Both folders end in "app". The first keeps the plain name and the second gets "-2", so that
    // a model path picks out one mount.
    EXPECT_EQ(mounts[1].name, "app-2");
    EXPECT_EQ(mounts[1].remote, t.path("srv/app"));
    EXPECT_EQ(mounts[2].name, "odd_name");
    Workspace root;
    ASSERT_EQ(root.open(t.session, {"/"}).size(), 1u);
    // "/" has no last part to take a name from, so the mount is called "root".
    EXPECT_EQ(root.mounts()[0].name, "root");
    EXPECT_EQ(root.mounts()[0].remote, "/");
    // Folders that meet, also through a link, would give one file two rows.
    t.root_sh("ln -s srv/app link");
    // inner and outer do not follow the order of the list: with srv/app given before srv, srv/app
    // is still the inner one. When both entries are the same folder, same is true and the later
    // entry is reported as inner, as with link, which leads to srv/app. Paths are reported as
    // cleaned, so "srv/app/" comes back without its slash.
    const struct {
        std::vector<std::string> folders;
        std::string inner, outer;
        bool same;
    } overlaps[] = {
        {{"/", t.path("srv")}, t.path("srv"), "/", false},
        {{t.path("srv/app"), t.path("srv")}, t.path("srv/app"), t.path("srv"), false},
        {{t.path("srv/app"), t.path("link")}, t.path("link"), t.path("srv/app"), true},
        {{t.path("srv/app"), t.path("srv/app/")}, t.path("srv/app"), t.path("srv/app"), true},
    };
    for (const auto& c : overlaps) {
        Workspace twice;
        try {
            twice.open(t.session, c.folders);
            // open() should have thrown; without this line a missing exception would let the row
            // pass.
            ADD_FAILURE() << c.inner;
        } catch (const FolderOverlap& e) {
            EXPECT_EQ(e.inner, c.inner);
            EXPECT_EQ(e.outer, c.outer);
            EXPECT_EQ(e.same, c.same) << c.inner;
        }
        // A refused open() leaves no mounts behind, not even the first folder of the list.
        EXPECT_TRUE(twice.mounts().empty());
    }
    // A name that only starts like another is no folder inside it.
    Workspace neighbours;
    EXPECT_EQ(neighbours.open(t.session, {t.path("srv/app"), t.path("srv/apps2")}).size(), 2u);
    // Letters outside ASCII stay. Dots and underscores are trimmed at the ends and a space becomes
    // "_", so "._x y_." gives "x_y". When nothing is left, as with "...", the name falls back to
    // "root".
    EXPECT_EQ(safe_name("файл.conf"), "файл.conf");
    EXPECT_EQ(safe_name("._x y_."), "x_y");
    EXPECT_EQ(safe_name("..."), "root");

    Workspace missing;
    EXPECT_ANY_THROW(missing.open(t.session, {t.path("nope")}));
    Workspace relative;
    EXPECT_THROW(relative.open(t.session, {"etc"}), SandboxError);
    Workspace no_session;
    // Without open() there is no mount for the first part of the path to match, and the answer is
    // an error result, not an exception.
    EXPECT_EQ(error_of(no_session, "read_file", "x/y"), "error: unknown mount");
}

// Sends paths as a model might write them through the tools and checks the wording of each answer.
TEST(AgentWorkspace, ModelPathsTable) {
    AgentTree a;
    Workspace& ws = *a.workspace;
    struct Case {
        const char* tool;
        const char* path;
        const char* expected;  // "ok: ..." prefix or the whole error
    };
    // A leading slash is forgiven when the first part names a mount: "/app/conf/site.conf" reads,
    // "/etc/passwd" does not. The answer also depends on the tool: list_directory says "unknown
    // mount" for "/etc", where read_file complains about an absolute path. The link and
    // node_modules rows show that a folder on the way blocks what lies below it, even a new file.
    // Reading a folder gives "unreadable", while editing one has a message of its own.
    const Case cases[] = {
        {"read_file", "/app/conf/site.conf", "ok: listen 80;\n"},
        {"read_file", "app\\conf\\site.conf", "ok: listen 80;\n"},
        {"read_file", "/etc/passwd", "error: path must be relative to the working copy root"},
        {"read_file", "C:/x", "error: path must be relative to the working copy root"},
        {"list_directory", "/etc", "error: unknown mount"},
        {"read_file", "app/../app/conf/site.conf", "error: parent traversal"},
        {"list_directory", "app/../..", "error: outside mount"},
        {"read_file", "app/missing.txt", "error: no such file"},
        {"read_file", "other/x", "error: unknown mount"},
        {"read_file", "app/link/hidden.txt", "error: not available: symlink"},
        {"list_directory", "app/link", "error: not available: symlink"},
        {"propose_edit", "app/link/new.txt", "error: not available: symlink"},
        {"read_file", "app/node_modules/pkg/index.js", "error: not available: excluded"},
        {"list_directory", "app/node_modules", "error: not available: excluded"},
        {"read_file", "app/fifo", "error: not available: special"},
        {"read_file", "app/over", "error: not available: too_big"},
        {"read_file", "app/conf", "error: not available: unreadable"},
        {"propose_edit", "app/conf", "error: path is a directory"},
        {"propose_edit", "app/nodir/new.txt", "error: parent directory does not exist"},
        {"propose_edit", "app/latin1.txt",
         "error: the file is not valid UTF-8 text and cannot be edited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.path);
        const std::string got = error_of(ws, c.tool, c.path);
        // The answer is cut to the length of the expected text, so a row fixes how the answer
        // starts and leaves anything after that unchecked.
        EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected);
    }
    // A non-UTF-8 file still reads, with U+FFFD in place of its bad byte.
    EXPECT_EQ(ws.read_file("app/latin1.txt"), "caf\xEF\xBF\xBD latin-1\n");
    // An unknown tool is answered without the "error: " prefix that the other failures carry.
    EXPECT_EQ(execute(ws, {"i", "write_file", Json::object()}).content, "unknown tool: write_file");
    // A number where a string belongs comes back as an error result; a JSON type exception must
    // not escape from execute().
    EXPECT_EQ(
        execute(ws, {"i", "propose_edit", Json{{"path", "app/a"}, {"new_content", 3}}}).content,
        "error: new_content must be a string");
}

TEST(AgentWorkspace, ListingLines) {
    AgentTree a;
    Workspace& ws = *a.workspace;
    // The empty path stands above the mounts, so it lists them, each with the server folder it
    // stands for.
    EXPECT_EQ(ws.list_directory(""), "app/  (= " + a.app() + " on the server)");
    const std::string listing = ws.list_directory("app");
    // Folders come first and files second, both by name. The link is sorted among the folders but
    // has no trailing slash. Entries that cannot be fetched stay visible with their reason. The
    // size limit is inclusive: 256000 bytes carries no mark, 256001 is too_big.
    EXPECT_EQ(listing,
              "conf/\n"
              "empty/\n"
              "link  [not available: symlink]\n"
              "node_modules/  [not available: excluded]\n"
              "crlf.txt  (17 bytes)\n"
              "exact  (256000 bytes)\n"
              "fifo  [not available: special]\n"
              "latin1.txt  (13 bytes)\n"
              "over  (256001 bytes) [not available: too_big]");
    // An empty folder gives a visible word instead of an empty answer; a workspace without mounts
    // gives the same below.
    EXPECT_EQ(ws.list_directory("app/empty"), "(empty)");
    // Listing fetches and counts nothing.
    EXPECT_TRUE(ws.files().empty());
    EXPECT_EQ(Workspace().list_directory("."), "(empty)");
}

// A folder of many entries reaches the model bounded in count and bytes,
// with the rest counted.
TEST(AgentWorkspace, ListingIsBounded) {
    AgentTree t;
    // Two folders, one for each bound. "many" has 700 short names and runs into the entry count.
    // "long" has 300 names of 204 characters ("n", three digits, 200 times "x") and runs into the
    // byte bound first: 148 names alone take 30192 bytes.
    t.tree.root_sh(
        "mkdir -p app/many app/long && cd app/many && seq 1 700 | xargs touch && "
        "cd ../long && for i in $(seq 1 300); do touch $(printf 'n%03d' $i)" +
        std::string(200, 'x') + "; done");
    struct Case {
        const char* path;
        size_t shown;
        size_t more;
    };
    // Shown and hidden entries add up to what was created: 148 + 152 = 300, and LIST_MAX_ENTRIES +
    // 200 = 700.
    for (const Case& c : {Case{"app/many", LIST_MAX_ENTRIES, 200}, Case{"app/long", 148, 152}}) {
        SCOPED_TRACE(c.path);
        const std::string out = t.workspace->list_directory(c.path);
        // The extra 100 bytes leave room for the closing line, which may come on top of the bound.
        EXPECT_LE(out.size(), LIST_MAX_BYTES + 100);
        const auto lines = QString::fromStdString(out).split(u'\n');
        // One line more than the entries shown, for the closing count. The output must not end in
        // a newline, as split() would then yield an empty last item.
        ASSERT_EQ(size_t(lines.size()), c.shown + 1);
        EXPECT_EQ(lines.back().toStdString(),
                  "... " + std::to_string(c.more) + " more entries not shown");
    }
}

// The server's own FX_BAD_MESSAGE (OpenSSH's answer to a name too long) is
// its word about the path, not a failure of the link.
TEST(AgentWorkspace, ServerBadMessageIsAnAnswerAboutThePath) {
    AgentTree t;
    // A single name of 300 characters, beyond the 255 bytes that common file systems allow for one
    // path part.
    const std::string name = t.app() + "/" + std::string(300, 'n');
    try {
        t.tree.session->sftp().lstat(name);
        ADD_FAILURE() << "no error";
    } catch (const sftp::SFTPError& e) {
        EXPECT_EQ(e.code, sftp::FX_BAD_MESSAGE) << e.what();
        EXPECT_TRUE(files::is_server_status(e));
    }
    // exists() reads the server's refusal as "not there" and does not throw.
    EXPECT_FALSE(files::exists(*t.tree.session, name));
    // An error the client raises over a reply it cannot understand says nothing about the path, so
    // it must not count as a server status. Otherwise a broken link could pass for a missing file.
    EXPECT_FALSE(files::is_server_status(sftp::SFTPError::malformed("unexpected SFTP reply")));
}

// Reads a file of exactly the largest size, looks at the copies it leaves on disk, then fills the
// file table to its limit.
TEST(AgentWorkspace, FetchLimitsAndModes) {
    AgentTree a;
    Workspace& ws = *a.workspace;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(ws.read_file("app/exact").size(), 256000u);
    const qint64 read_ms = timer.elapsed();
    RecordProperty("read_file_256000_ms", std::to_string(read_ms));
    EXPECT_LT(read_ms, 3000);  // 300 ms target, with a wide margin
    EXPECT_EQ(ws.total_bytes(), 256000u);
    struct stat st {};
    // Both local copies, the working one here and the fetched original in TREE_ORIG below, are
    // readable by the owner alone, whatever the mode on the server.
    ASSERT_EQ(::stat(ws.sandbox().resolve("app/exact").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(ws.sandbox().resolve("app/exact", TREE_ORIG).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The server's mode is kept in the file's record, since the local copy with its 0600 no longer
    // shows it.
    EXPECT_EQ(ws.files().at("app/exact").mode, 0644u);

    // The file table counts skipped paths too: at 500 entries a new file is refused.
    for (int i = 0; i < 499; ++i)
        ws._record(WorkFile{.rel = "app/ghost" + std::to_string(i), .skipped = SKIP_BINARY});
    // app/exact from the read above plus 499 ghosts make 500. Recording them directly reaches the
    // limit without 499 fetches.
    ASSERT_EQ(ws.files().size(), 500u);
    EXPECT_EQ(error_of(ws, "read_file", "app/conf/site.conf"), "error: not available: limit_files");
    // A path that already has its answer is not asked again, skipped or not.
    EXPECT_EQ(ws.read_file("app/exact").size(), 256000u);
}

TEST(AgentWorkspace, ByteLimitAndBinaryFiles) {
    test::ServerTree t;
    // late_nul is 9000 letters followed by one NUL; nul has its NUL as the third byte.
    t.root_sh(
        "mkdir app && (head -c 9000 /dev/zero | tr '\\0' t; printf '\\000') > app/late_nul && "
        "(printf 'ab\\000'; head -c 100 /dev/zero | tr '\\0' t) > app/nul");
    Workspace ws;
    ws.open(t.session, {t.path("app")});
    EXPECT_EQ(error_of(ws, "read_file", "app/nul"), "error: not available: binary");
    // The NUL behind 9000 bytes of text does not make the file binary, because the test looks at a
    // leading part of the content and not at the whole. All 9000 + 1 bytes are still returned.
    EXPECT_EQ(ws.read_file("app/late_nul").size(), 9001u);

    struct Case {
        std::string chunk;
        bool binary;
    };
    // One NUL is enough for binary, and an empty chunk is text. The row with "a\0b" gives its
    // length, as the string would otherwise end at the NUL. UTF-8 letters count as printable. In
    // the last two rows 84 of 100 bytes are printable, a share of 0.84 and thus binary, while 85
    // of 100 meets 0.85 exactly and passes.
    const Case cases[] = {
        {"", false},
        {"plain text\n", false},
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD1\x96\xD1\x82 \xD1\x81\xD0\xB2\xD1\x96\xD1\x82",
         false},
        {std::string("a\0b", 3), true},
        // The printable share must reach 0.85.
        {std::string(84, 'a') + std::string(16, '\x01'), true},
        {std::string(85, 'a') + std::string(15, '\x01'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_binary(c.chunk), c.binary) << c.chunk.size();
}

TEST(AgentWorkspace, TotalBytesLimit) {
    test::ServerTree t;
    t.root_sh("mkdir app && head -c 200000 /dev/zero | tr '\\0' b > app/big");
    Workspace ws;
    ws.open(t.session, {t.path("app")});
    // Fill the run's byte budget through real fetches of one file under many names.
    t.root_sh("for i in $(seq 0 39); do cp app/big app/c$i; done");
    // 40 files of 200000 bytes come to 8000000. ASSERT stops at the first failed size, since the
    // checks below rest on the full sum.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(ws.read_file("app/c" + std::to_string(i)).size(), 200000u);
    EXPECT_EQ(ws.total_bytes(), 8000000u);  // up to the limit itself
    // app/big is no larger than the files before it; it is refused because the budget is already
    // used up.
    EXPECT_EQ(error_of(ws, "read_file", "app/big").substr(0, 40),
              "error: not available: limit_bytes");
}

// Follows edits through their whole life: saved locally, listed by changes() against the fetched
// text, then taken back by a counter-edit, revert() or revert_all().
TEST(AgentWorkspace, EditsChangesAndRevert) {
    AgentTree a;
    Workspace& ws = *a.workspace;
    // CR LF untouched: no change; one line rewritten: one line in the diff.
    ASSERT_EQ(ws.read_file("app/crlf.txt"), "one\r\ntwo\r\nthree\r\n");
    EXPECT_TRUE(ws.changes().empty());
    // The count includes both characters of each CR LF: 5 + 5 + 7 = 17.
    EXPECT_EQ(ws.propose_edit("app/crlf.txt", "one\r\nTWO\r\nthree\r\n"),
              "saved locally: app/crlf.txt (17 chars)");
    // The count is in characters, not bytes: "é" is one of the 15 here, though the text takes 16
    // bytes in UTF-8. The leading slash is gone from the path in the answer.
    EXPECT_EQ(ws.propose_edit("/app/conf/new.conf", "server_name é;\n"),
              "saved locally: app/conf/new.conf (15 chars)");
    // One byte over in UTF-8, though fewer characters than the limit.
    EXPECT_EQ(error_of(ws, "propose_edit", "app/conf/big.conf", std::string(255999, 'a') + "é"),
              "error: content too large");
    // An edit of a file not read yet fetches it first.
    EXPECT_EQ(ws.propose_edit("app/conf/site.conf", "listen 8080;\n"),
              "saved locally: app/conf/site.conf (13 chars)");

    // Sorted by path, not by time of editing. The refused big.conf has left no entry.
    auto changes = ws.changes();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].rel, "app/conf/new.conf");
    EXPECT_TRUE(changes[0].is_new);
    EXPECT_EQ(changes[0].remote, a.app() + "/conf/new.conf");
    // A new file has no fetched text, so its before side is empty and its diff starts from "-0,0".
    EXPECT_EQ(changes[0].before, "");
    EXPECT_EQ(changes[0].diff,
              "--- a/app/conf/new.conf\n+++ b/app/conf/new.conf\n@@ -0,0 +1 @@\n+server_name é;\n");
    EXPECT_EQ(changes[1].rel, "app/conf/site.conf");
    EXPECT_FALSE(changes[1].is_new);
    EXPECT_EQ(changes[2].rel, "app/crlf.txt");
    // The diff keeps the CR at the end of its lines. Were line ends normalised on one side, all
    // three lines would show as changed instead of one.
    EXPECT_EQ(changes[2].diff,
              "--- a/app/crlf.txt\n+++ b/app/crlf.txt\n@@ -1,3 +1,3 @@\n one\r\n-two\r\n+TWO\r\n"
              " three\r\n");
    EXPECT_EQ(changes[2].added, 1);
    EXPECT_EQ(changes[2].removed, 1);
    // Nothing reached the server.
    EXPECT_EQ(test::file_text(a.app() + "/conf/site.conf"), "listen 80;\n");
    EXPECT_FALSE(std::filesystem::exists(a.app() + "/conf/new.conf"));

    // Edited back to its fetched text, a file drops out.
    ws.propose_edit("app/crlf.txt", "one\r\ntwo\r\nthree\r\n");
    // Three changes less crlf.txt, whose text equals the fetched one again.
    EXPECT_EQ(ws.changes().size(), 2u);
    ws.revert("app/conf/new.conf");
    // A new file has no original to return to, so revert() removes the local copy.
    EXPECT_FALSE(std::filesystem::exists(ws.sandbox().resolve("app/conf/new.conf")));
    ws.revert_all();
    EXPECT_TRUE(ws.changes().empty());
    // For a fetched file the revert puts the original text back in place of "listen 8080;".
    EXPECT_EQ(ws.read_file("app/conf/site.conf"), "listen 80;\n");
}

// 500 changed files of 16 kB each (8 MB) are diffed well within a second.
TEST(AgentWorkspace, ChangesOverManyFilesAreQuick) {
    // The workspace is never opened: files and records are planted by hand, so the time measured
    // holds no server traffic.
    Workspace ws;
    // changes() compares these two trees: TREE_ORIG holds the text as fetched, TREE_WORK the text
    // as edited.
    const std::string work = ws.sandbox().tree(TREE_WORK), orig = ws.sandbox().tree(TREE_ORIG);
    std::string body;
    for (int i = 0; i < 400; ++i)
        body += "line " + std::to_string(i) + " of a configuration file....\n";
    body.resize(16000);
    std::filesystem::create_directories(work + "/m");
    std::filesystem::create_directories(orig + "/m");
    for (int i = 0; i < 500; ++i) {
        const std::string rel = "m/f" + std::to_string(i);
        test::put_file(orig + "/" + rel, body);
        std::string edited = body;
        edited.replace(8000, 4, "EDIT");
        test::put_file(work + "/" + rel, edited);
        // Files on disk are not enough; the record is what makes changes() consider a path.
        ws._record(WorkFile{.rel = rel, .remote = "/srv/" + rel});
    }
    // Counts the CPU time of this thread, so other load on the machine does not stretch the
    // figure.
    test::ThreadCpuTimer timer;
    timer.start();
    const auto changes = ws.changes();
    const qint64 ms = timer.elapsed();
    RecordProperty("changes_500_files_ms", std::to_string(ms));
    EXPECT_EQ(changes.size(), 500u);
    EXPECT_LT(ms, 10000 * test::SANITIZER_SLOWDOWN);  // 1 s target, with a wide margin
}

}  // namespace
}  // namespace tv::ai
