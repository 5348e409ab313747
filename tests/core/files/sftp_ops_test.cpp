// Server file operations against OpenSSH's sftp-server on the loopback sshd,
// a size-limited sftp-server for a full disk, and a hostile server.

#include "core/files/sftp_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "files_fixture.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using namespace tv::files;

struct Owner {
    unsigned mode;
    unsigned uid;
    unsigned gid;
};
Owner owner_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Looks for the mark that temporary files carry in their names. scan lists hidden files too, so a
// leftover anywhere in the tree is found.
std::string temps_left(const ServerTree& t) {
    return scan(QString::fromStdString(t.dir)).find(".tervana-") == std::string::npos ? "none"
                                                                                      : "some";
}

TEST(FormatMode, LsColumns) {
    // A capital S or T is a set-ID or sticky bit without the execute bit below it: 0104755 gives
    // "rws", but 0104644 gives "rwS".
    const std::pair<uint32_t, const char*> table[] = {
        {0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"},  {0104755, "-rwsr-xr-x"},
        {0102644, "-rw-r-Sr--"}, {041777, "drwxrwxrwt"},  {0120777, "lrwxrwxrwx"},
        {0, "----------"},       {020644, "crw-r--r--"},  {060640, "brw-r-----"},
        {010644, "prw-r--r--"},  {0140755, "srwxr-xr-x"}, {0104644, "-rwSr--r--"},
        {041776, "drwxrwxrwT"},
    };
    for (const auto& [mode, text] : table)
        EXPECT_EQ(format_mode(mode), QString(text)) << std::oct << mode;
    // Only the file type is dropped: 0104755 keeps its set-user-ID bit and becomes 04755.
    EXPECT_EQ(permission_bits(0104755), 04755u);
    EXPECT_EQ(octal_digits(0), "0");
    EXPECT_EQ(join("/a/", "b"), "/a/b");
    EXPECT_EQ(join("", "b"), "b");
    // An absolute second part replaces the first one, as it does when a link target is resolved.
    EXPECT_EQ(join("/a", "/etc"), "/etc");
    EXPECT_EQ(parent_of("/var"), "/");
    EXPECT_EQ(parent_of("/"), "/");
    EXPECT_EQ(last_component("/var/log//"), "log");
}

// Names travel as text and come back as the same bytes, valid or not.
// Names that would read as other names: controls as their pictures, and by
// their code what Unicode's confusables read as "/", "." or "\", invisibles
// (format characters, variation selectors, fillers), marks struck through or
// over a separator, and the marks of a decomposed twin; letters of any
// script, a composed accent and a character beyond the BMP stay.
TEST(VisibleName, NoNameReadsAsAnotherName) {
    const struct {
        QString name;
        QString shown;
    } cases[] = {
        {"conf\u2215site.conf", "conf<U+2215>site.conf"},
        {"conf\u2044site.conf", "conf<U+2044>site.conf"},
        {"conf\uFF0Fsite.conf", "conf<U+FF0F>site.conf"},
        {"conf\u29F8site.conf", "conf<U+29F8>site.conf"},
        {"\u202Efnoc.etis", "<U+202E>fnoc.etis"},
        {"site\u200B.conf\u2066", "site<U+200B>.conf<U+2066>"},
        {"a\nb\tc\u2028d\x7f", "a\u240Ab\u2409c<U+2028>d\u2421"},
        {"\u043A\u043E\u043D\u0444/\u00E9t\u00E9 \U0001F600.txt",
         "\u043A\u043E\u043D\u0444/\u00E9t\u00E9 \U0001F600.txt"},
        {"app\u2571conf\u27CBsite\u2F03x", "app<U+2571>conf<U+27CB>site<U+2F03>x"},
        {"a\u3033b\u30CEc\u4E3Fd\u31D3e\u1735f", "a<U+3033>b<U+30CE>c<U+4E3F>d<U+31D3>e<U+1735>f"},
        {"conf\uFE68site\u2216x", "conf<U+FE68>site<U+2216>x"},
        {"site\u2024conf\u2026\uFF0E", "site<U+2024>conf<U+2026><U+FF0E>"},
        {"\U0001D23Aetc", "<U+1D23A>etc"},
        {"conf\u0338site", "conf<U+0338>site"},
        {"app/\u0301conf.\u20DDx", "app/<U+0301>conf.<U+20DD>x"},
        {"site\u034F.conf\uFE0F", "site<U+034F>.conf<U+FE0F>"},
        {"\u3164.conf\u115F\u1160\uFFA0", "<U+3164>.conf<U+115F><U+1160><U+FFA0>"},
        {"\u2066x\u2069\u061Cy\u00ADz", "<U+2066>x<U+2069><U+061C>y<U+00AD>z"},
        {"cafe\u0301.conf", "cafe<U+0301>.conf"},
        {"caf\u00E9.conf", "caf\u00E9.conf"},
        {"x\u0301y \u00BD", "x\u0301y \u00BD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visible_name(c.name), c.shown) << c.name.toStdString();
}

TEST(PathBytes, EveryNameComesBackAsItsBytes) {
    // Besides valid UTF-8 there are a Latin-1 byte, an overlong form, an encoded surrogate, a
    // cut-off sequence and a value above U+10FFFF. A strict decoder rejects all of these, yet the
    // bytes must survive.
    const std::string names[] = {
        "plain",        "caf\xC3\xA9", "caf\xE9",    "\xF0\x9F\x98\x80", "\xC0\xAF",
        "\xED\xA0\x80", "cut\xE2\x82", "\xFF\xFE/x", "\xF4\x90\x80\x80"};
    for (const auto& n : names) {
        EXPECT_EQ(path_bytes(path_text(n)), n);
        const QString shown = path_display(path_text(n));
        // 0xDCE9 is 0xDC00 plus 0xE9, a lone surrogate that can carry the byte 0xE9 inside a
        // string. It must not reach text for display, where U+FFFD stands instead.
        EXPECT_FALSE(shown.contains(QChar(0xDCE9)));
    }
    EXPECT_EQ(path_text("caf\xC3\xA9"), QString::fromUtf8("caf\xC3\xA9"));
    EXPECT_EQ(path_display(path_text("caf\xE9")), QString::fromUtf8("caf\xEF\xBF\xBD"));
    // A shell command keeps the bytes too.
    EXPECT_EQ(remove_command({{"/h/caf\xE9", false}}), "rm -rf -- '/h/caf\xE9'");
}

TEST(SftpOps, ListingOrderLinksAndFlags) {
    ServerTree t;
    t.root_sh(
        "mkdir empty l l/b l/A && cd l && touch B.txt a.txt && ln -s A to_dir && ln -s nowhere "
        "dangling");
    EXPECT_TRUE(list_dir(*t.session, t.path("empty")).empty());
    const auto entries = list_dir(*t.session, t.path("l"));
    QStringList names;
    for (const auto& e : entries)
        names << e.name;
    // Folders come first, and a link to a folder counts as one. Within each group case is ignored,
    // so "a.txt" comes before "B.txt". The dangling link sorts among the files.
    EXPECT_EQ(names.join(","), "A,b,to_dir,a.txt,B.txt,dangling");
    // The indexes rely on the order just checked. is_dir describes the target of the link, while
    // mode and size describe the link itself.
    const auto& link = entries[2];
    EXPECT_TRUE(link.is_link && link.is_dir && !link.link_broken);
    EXPECT_TRUE(S_ISLNK(link.mode));
    EXPECT_EQ(link.size, 1u);  // the link's own size: "A"
    const auto& dangling = entries[5];
    EXPECT_TRUE(dangling.is_link && dangling.link_broken && !dangling.is_dir);
    // exists follows links, so a dangling link counts as absent even though it is listed.
    EXPECT_FALSE(exists(*t.session, t.path("l/dangling")));
    EXPECT_TRUE(exists(*t.session, t.path("l/to_dir")));
    EXPECT_EQ(stat(*t.session, t.dir + "/l/A/").name, "A");
}

TEST(SftpOps, HostileNamesNeverListedAndHomeFallsBackToPwd) {
    ServerTree t;
    auto hostile = exec_sftp(*t.session, hostile_server_command());
    QStringList names;
    for (const auto& e : list_dir(*hostile, "/d"))
        names << e.name;
    // A backslash is an ordinary character in a server name and stays; names that would lead out
    // of the folder are dropped from the listing.
    EXPECT_EQ(names.join(","), "back\\slash,good.txt");
    // REALPATH refused: the answer comes from pwd.
    t.session->_install_sftp(std::move(hostile));
    EXPECT_EQ(home(*t.session), server_env("TV_TEST_DIR") + "/home/" + t.user);
}

TEST(SftpOps, ReadTextRefusesWhatItMustNotOpen) {
    ServerTree t;
    // 4194304 bytes is 4 MiB, exactly the limit, and "over" is one byte longer. The byte \377 is
    // not valid UTF-8 and has to be read as U+FFFD.
    t.root_sh(
        "truncate -s 4194304 exact && truncate -s 4194305 over && printf 'a\\377b' > bad"
        " && mkfifo fifo && mkdir dir && ln -s /dev/zero zero");
    // A missing file reads as empty text, not as an error.
    EXPECT_EQ(read_text(*t.session, t.path("missing")), "");
    EXPECT_EQ(read_text(*t.session, t.path("exact")).size(), 4194304);
    // The literal is split because "\xBD" followed directly by "b" would be read as one longer hex
    // escape.
    EXPECT_EQ(read_text(*t.session, t.path("bad")), QString::fromUtf8("a\xEF\xBF\xBD"
                                                                      "b"));
    try {
        read_text(*t.session, t.path("over"));
        ADD_FAILURE() << "read a file over the limit";
    } catch (const FilesError& e) {
        EXPECT_EQ(e.kind, FilesError::Kind::too_large);
        EXPECT_EQ(e.size, 4194305u);
    }
    for (const char* name : {"fifo", "zero", "dir"}) {
        auto session = t.session;
        auto path = t.path(name);
        // The read runs on its own thread, so a blocked one shows up as a timeout. Opening a FIFO
        // would wait for a writer, and the link to /dev/zero would never end. If the wait fails,
        // the test still stays in the future's destructor until the call returns.
        auto call = std::async(std::launch::async, [session, path] {
            try {
                read_text(*session, path);
            } catch (const FilesError& e) {
                return e.kind == FilesError::Kind::not_regular;
            }
            return false;
        });
        ASSERT_EQ(call.wait_for(std::chrono::seconds(1)), std::future_status::ready) << name;
        EXPECT_TRUE(call.get()) << name;
    }
    // The server is not left blocked on the FIFO.
    EXPECT_TRUE(exists(*t.session, t.path("exact")));
}

TEST(SftpOps, WriteTextReplacesSafelyAndKeepsModeAndOwner) {
    ServerTree t;
    // 2640 has no group execute bit, so the chown that root_sh runs afterwards leaves its
    // set-group-ID bit in place.
    t.root_sh(
        "printf old > kept && chmod 2640 kept && printf old > target && ln -s target link"
        " && printf old > foreign && mkdir ro && printf old > ro/f && chmod 555 ro");
    ::chown(t.path("foreign").c_str(), owner_of(t.path("kept")).uid, 0);  // group root

    write_text(*t.session, t.path("kept"), "new text");
    EXPECT_EQ(read_file(QString::fromStdString(t.path("kept"))), "new text");
    // The old mode is carried over whole, with the set-group-ID bit, and not just its lower nine
    // bits.
    EXPECT_EQ(owner_of(t.path("kept")).mode, 02640u);

    write_text(*t.session, t.path("new"), "x");
    EXPECT_EQ(owner_of(t.path("new")).mode, 0644u);

    // The text must go into the target. A rename onto the link's own name would replace the link
    // and leave the target old.
    write_text(*t.session, t.path("link"), "through");
    EXPECT_TRUE(QFileInfo(QString::fromStdString(t.path("link"))).isSymLink());
    EXPECT_EQ(read_file(QString::fromStdString(t.path("target"))), "through");

    // The user may not give the temporary file group root: written in place.
    write_text(*t.session, t.path("foreign"), "mine");
    // Group root is still there, so the file itself was kept and not replaced by one of the
    // user's.
    EXPECT_EQ(owner_of(t.path("foreign")).gid, 0u);
    EXPECT_EQ(read_file(QString::fromStdString(t.path("foreign"))), "mine");
    EXPECT_EQ(temps_left(t), "none");

    // A new name in a folder that refuses it keeps the server's reason.
    try {
        // The folder has mode 555, so no file can be created in it. The test expects the server's
        // own error code, not a FilesError.
        write_text(*t.session, t.path("ro/new"), "x");
        ADD_FAILURE() << "wrote into a read-only folder";
    } catch (const sftp::SFTPError& e) {
        EXPECT_EQ(e.code, sftp::FX_PERMISSION_DENIED) << e.what();
    }
    // A link to nothing still says that the target is missing.
    t.root_sh("ln -s nowhere dangling");
    try {
        write_text(*t.session, t.path("dangling"), "x");
        ADD_FAILURE() << "wrote through a dangling link";
    } catch (const sftp::SFTPError& e) {
        EXPECT_EQ(e.code, sftp::FX_NO_SUCH_FILE) << e.what();
    }
}

TEST(SftpOps, FullDiskLeavesTheOriginalWhole) {
    ServerTree t;
    const QByteArray original(1000, 'o');
    write_file(QString::fromStdString(t.path("conf")), original);
    // The test process wrote the file, so this empty script serves only to hand it to the server's
    // user.
    t.root_sh("true");
    auto faulty = exec_sftp(*t.session, fault_server_command());
    // 100 KiB is over the server's 64 KiB limit, so the write breaks off partway. The 1000 old
    // bytes must still be complete afterwards.
    EXPECT_THROW(write_text(*faulty, t.path("conf"), QString(100 * 1024, u'n')), sftp::SFTPError);
    EXPECT_EQ(read_file(QString::fromStdString(t.path("conf"))), original);
    EXPECT_EQ(temps_left(t), "none");
}

TEST(SftpOps, ShellCommandsQuoteAndFallBack) {
    ServerTree t;
    t.root_sh("mkdir \"it's\" && touch \"it's/f\"");
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, \' is added
    // and the quoting is opened again.
    EXPECT_EQ(chmod_command("/x/it's", 04755), "chmod -R 4755 -- '/x/it'\\''s'");
    chmod(*t.session, t.path("it's"), 0700, true);
    EXPECT_EQ(owner_of(t.path("it's/f")).mode, 0700u);
    remove_many(*t.session, {});
    // The second path does not exist. That is no error, because rm runs with -f.
    remove_many(*t.session, {{t.path("it's"), true}, {t.path("gone"), false}});
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(t.path("it's"))));
    // A root-owned child rm cannot remove: rm's own words.
    t.root_sh("mkdir locked && touch locked/f");
    // root_sh ends by giving everything to the user, so the folder can go to root only after it.
    // Removing a file needs write permission on its folder, which the user now lacks.
    std::system(("chown root '" + t.path("locked") + "'").c_str());
    try {
        remove_many(*t.session, {{t.path("locked/f"), false}});
        ADD_FAILURE() << "removed a root-owned folder's file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
    }
}

TEST(SftpOps, LostServiceIsAnErrorNotAbsence) {
    ServerTree t;
    // Shows first that the path does exist, so the exceptions below come from the closed session.
    // read_text must not answer with the empty text it gives for a missing file.
    ASSERT_TRUE(exists(*t.session, t.dir));
    t.session->close();
    EXPECT_ANY_THROW(exists(*t.session, t.dir));
    EXPECT_ANY_THROW(read_text(*t.session, t.path("missing")));
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

using namespace tv::files;

// Size and the set of bytes: short enough to print, and it tells a mix of
// old and new contents from either.
std::string summary(const std::string& text) {
    std::string bytes;
    for (const char c : text) {
        if (bytes.find(c) == std::string::npos) bytes += c;
    }
    // Sorting makes the summary independent of where a byte first appears: "keep" gives "4:ekp".
    std::sort(bytes.begin(), bytes.end());
    return std::to_string(text.size()) + ":" + bytes;
}

std::string text_of(const std::string& path) {
    return summary(read_file(QString::fromStdString(path)).toStdString());
}

// No value means that the write went through. Only FilesError is caught here; any other exception
// leaves the helper.
std::optional<FilesError::Kind> refusal_of_write(sftp::SftpClient& client, const std::string& path,
                                                 const std::string& text) {
    try {
        write_text(client, path, QString::fromStdString(text));
    } catch (const FilesError& e) {
        return e.kind;
    }
    return std::nullopt;
}

// Replacing a server file never destroys it: a full disk (a 1 MiB tmpfs with
// 140 kB free and a 300 kB file), a read-only file, a file with two names and
// a file mounted over its name, with and without the server's free-space
// report.
TEST(SftpOps, ReplacingAFileNeverDestroysIt) {
    ServerTree t;
    t.root_sh("mkdir small && printf bound > bind_src && printf x > bind_at");
    // Both mounts are declared after the tree, so they are unmounted before its destructor deletes
    // the folder.
    Mount tmpfs("-t tmpfs -o size=1m,mode=0777", "tmpfs", t.path("small"));
    Mount bind("--bind", t.path("bind_src"), t.path("bind_at"));
    const std::string old(300'000, 'o');
    // "twin" is a second name of "conf", and "alone" is a separate copy. The two 300,000-byte
    // files leave roughly 440 kB of the 1 MiB, most of which the filler then takes.
    t.root_sh(
        "head -c 300000 /dev/zero | tr '\\0' o > small/conf && ln small/conf small/twin"
        " && cp small/conf small/alone && printf keep > ro && chmod 0444 ro");
    // Leave about 140 kB: what is free, less 140 kB, goes into a filler.
    t.root_sh(
        "avail=$(df -B1 --output=avail small | tail -1); head -c $((avail - 140000)) "
        "/dev/zero > small/fill || true");
    auto& client = t.session->sftp();
    // -P names the requests this server refuses, so a client on this channel cannot learn how much
    // space is free.
    auto no_statvfs = exec_sftp(*t.session, "/usr/lib/openssh/sftp-server -P statvfs,fstatvfs");
    using K = FilesError::Kind;
    struct Case {
        const char* what;
        sftp::SftpClient* via;
        std::string name;
        size_t size;
        std::optional<K> refused;
    };
    // The order matters, because "twin" changes from case to case. Replacing "alone" needs room
    // for all 400,000 bytes beside the old file, and 140,000 are free. "twin" is written in place
    // and needs only its growth: 20,000 bytes fit, but going from 320,000 to 450,000 needs 130,000
    // with about 120,000 left. With no space report, growing is refused, and shrinking to 1000 is
    // allowed.
    const Case cases[] = {
        {"temporary file on a full disk", &client, "small/alone", 400'000, K::no_space},
        {"two names, growth fits", &client, "small/twin", 320'000, std::nullopt},
        {"two names, growth does not fit", &client, "small/twin", 450'000, K::no_space},
        {"two names, no space report, longer", no_statvfs.get(), "small/twin", 330'000,
         K::space_unknown},
        {"two names, no space report, shorter", no_statvfs.get(), "small/twin", 1000, std::nullopt},
        {"read-only", &client, "ro", 10, K::read_only},
        {"mounted over its name", &client, "bind_at", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = t.path(c.name);
        // Taken anew for each case, since an earlier one may have changed the same file.
        const std::string before = text_of(path);
        const std::string next(c.size, 'n');
        EXPECT_EQ(refusal_of_write(*c.via, path, next), c.refused);
        // A refused write must leave the old text complete; an accepted one must leave the new
        // text alone, with no old bytes behind it.
        EXPECT_EQ(text_of(path), c.refused ? before : summary(next));
    }
    // Both names still name one file, and the bind mount's source took the text.
    EXPECT_EQ(text_of(t.path("small/conf")), "1000:n");
    EXPECT_EQ(text_of(t.path("bind_src")), "5:n");
    EXPECT_EQ(text_of(t.path("small/alone")), summary(old));
    EXPECT_EQ(text_of(t.path("ro")), "4:ekp");
    EXPECT_EQ(temps_left(t), "none");
}

// The desktop side of a download follows the same rules.
TEST(SftpOps, ReplacingALocalFileNeverDestroysIt) {
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    ASSERT_EQ(std::system(("mkdir '" + d + "/small' && printf bound > '" + d +
                           "/bind_src' && printf x > '" + d + "/bind_at'")
                              .c_str()),
              0);
    // The mounts are declared after the temporary folder, so they are gone before it is removed.
    Mount tmpfs("-t tmpfs -o size=1m", "tmpfs", d + "/small");
    Mount bind("--bind", d + "/bind_src", d + "/bind_at");
    ASSERT_EQ(std::system(("cd '" + d +
                           "' && head -c 300000 /dev/zero > small/conf && ln small/conf "
                           "small/twin && cp small/conf small/alone && printf keep > ro && "
                           "chmod 0444 ro && avail=$(df -B1 --output=avail small | tail -1) && "
                           "(head -c $((avail - 140000)) /dev/zero > small/fill || true)")
                              .c_str()),
              0);
    // Returns the kind of refusal, or no value when the file was replaced. The path, final size
    // and mode go to replace_local_file, and the callback fills the descriptor that it opens.
    auto write_local = [&](const std::string& name,
                           size_t size) -> std::optional<FilesError::Kind> {
        const std::string bytes(size, 'n');
        try {
            replace_local_file(d + "/" + name, size, 0644, [&](int fd) {
                if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(size))
                    throw std::runtime_error(std::strerror(errno));
                // The descriptor may be that of the old file when it is written in place, so
                // anything beyond the new size has to be cut off.
                if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
                    throw std::runtime_error(std::strerror(errno));
            });
        } catch (const FilesError& e) {
            return e.kind;
        }
        return std::nullopt;
    };
    using K = FilesError::Kind;
    struct Case {
        const char* name;
        size_t size;
        std::optional<K> refused;
    };
    // The same sums as on the server: 20,000 more bytes fit into "twin", and the next 130,000 do
    // not.
    const Case cases[] = {
        {"small/alone", 400'000, K::no_space}, {"small/twin", 320'000, std::nullopt},
        {"small/twin", 450'000, K::no_space},  {"ro", 10, K::read_only},
        {"bind_at", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = d + "/" + c.name;
        const std::string before = text_of(path);
        EXPECT_EQ(write_local(c.name, c.size), c.refused);
        EXPECT_EQ(text_of(path), c.refused ? before : summary(std::string(c.size, 'n')));
    }
    // The other name of "twin" shows the accepted write, so the link between the two survived and
    // the refused 450,000 bytes left no trace.
    EXPECT_EQ(text_of(d + "/small/conf"), "320000:n");
    EXPECT_EQ(text_of(d + "/bind_src"), "5:n");
    EXPECT_EQ(scan(dir.path()).find(".tervana-"), std::string::npos);
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// The server's SFTP process dies: the next use opens a new client on the
// same live session.
TEST(SftpOps, ADeadSftpProcessIsReplacedOnTheLiveSession) {
    ServerTree t;
    t.root_sh("touch here");
    const std::string pidfile = t.path("sftp.pid");
    // $$ is the shell's process ID, and exec keeps it, so the file ends up naming the sftp-server
    // process itself.
    t.session->_install_sftp(exec_sftp(
        *t.session, "sh -c 'echo $$ > " + pidfile + "; exec /usr/lib/openssh/sftp-server'"));
    // The two entries are "here" and the pid file. This first call also shows that the server runs
    // before it is killed.
    ASSERT_EQ(files::list_dir(*t.session, t.dir).size(), 2u);
    const std::string pid = read_file(QString::fromStdString(pidfile)).trimmed().toStdString();
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(std::system(("kill -9 " + pid).c_str()), 0);
    // The death may surface as one failed call; after it the page works again.
    bool listed = false;
    // The wait is limited to 20 seconds, so a client that is never replaced fails the test instead
    // of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listed && std::chrono::steady_clock::now() < until) {
        try {
            // Only a full listing ends the loop. An exception counts as the old client's failure
            // and leads to another try after a short pause.
            listed = files::list_dir(*t.session, t.dir).size() == 2;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace tv::test
