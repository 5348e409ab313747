// Operation progress per manager, line normalising and the explained failure.

#include "core/admin/packages_progress.h"

#include "core/admin/package_worker.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_env.h"

namespace tv::test {
namespace {

using packages::Failure;
using packages::Progress;
using packages::ProgressParser;

// One line of output and the move it should cause. A null phase or detail is not checked, while an
// empty string is: it demands that the detail be empty.
struct Step {
    QString line;
    std::optional<int> percent;  // nothing: the line moves nothing
    const char* phase = nullptr;
    const char* detail = nullptr;
};

// Feeds all steps to a single parser, so a step's result depends on the ones before it and the
// order of a list matters. A mismatch in the ASSERT leaves this function only; the calling test
// goes on with its next list.
void run_steps(const char* manager, const std::vector<Step>& steps) {
    ProgressParser parser(manager);
    int last = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(manager) + ": " + s.line.toStdString());
        const auto p = parser.feed(s.line);
        ASSERT_EQ(p.has_value(), s.percent.has_value());
        // Checked for lines that move nothing too, so a parser that silently lowers its state
        // without reporting it is also caught.
        EXPECT_GE(parser.current().percent, last) << "the bar moved back";
        last = parser.current().percent;
        // Past this point the step holds a percent as well, because the ASSERT above has compared
        // the two.
        if (!p) continue;
        EXPECT_EQ(p->percent, *s.percent);
        if (s.phase) {
            EXPECT_EQ(p->phase, s.phase);
        }
        if (s.detail) {
            EXPECT_EQ(p->detail, s.detail);
        }
    }
}

TEST(PackagesProgress, Apt) {
    // The numbers fit a download share mapped to 5 + 0.40 x share and an install share mapped to
    // 45 + 0.47 x share, cut to whole numbers: 50 gives 25, and 60 gives 73.2, so 73. The
    // restarted counter at 10 would give 49, so the bar stays at 73 and only the package changes.
    // Once installing has begun, download lines move nothing.
    run_steps("apt", {
                         {"Reading package lists... Done", 2, "resolve"},
                         {"Building dependency tree... Done", 2, "resolve"},
                         {"dlstatus:1:50.0000:Retrieving file 1 of 2", 25, "download", ""},
                         {"pmstatus:tv-a:60:Unpacking tv-a (all)", 73, "install", "tv-a"},
                         {"dlstatus:2:90:late download line", std::nullopt},
                         {"pmstatus: tv-b :10:restarted counter", 73, "install", "tv-b"},
                         {"status:tv-b:100:Installed tv-b", 92, "install", "tv-b"},
                         {"Setting up tv-a (1.0) ...", std::nullopt},
                         {"pmstatus:dpkg-exec:not-a-number:x", std::nullopt},
                         // apt's own step is no package: the last package stays.
                         {"pmstatus:dpkg-exec:95:Running dpkg", 92, "install", "tv-b"},
                         {"dlstatus:1:250:over the top", std::nullopt},
                     });
    ProgressParser parser("apt");
    // Protocol lines are the ones written for programs, which the batcher keeps out of the visible
    // log. Blanks in front do not hide them.
    EXPECT_TRUE(parser.is_protocol("  pmstatus:tv-a:100:Installed tv-a"));
    EXPECT_TRUE(parser.is_protocol("dlstatus:1:50.0000:Retrieving"));
    EXPECT_FALSE(parser.is_protocol("pmstatus:a:b:100:x")) << "an item holds no colon";
    EXPECT_FALSE(parser.is_protocol("Setting up tv-a (1.0) ..."));
    // The format belongs to apt, so the same text in another manager's output is ordinary output.
    EXPECT_FALSE(ProgressParser("dnf").is_protocol("pmstatus:tv-a:100:x"));
}

TEST(PackagesProgress, DnfAndYum) {
    // The same [3/5] line means two things: before the transaction it is a download at 5 + 24 =
    // 29, after it an install at 45 + 28.2, cut to 73. A total of zero in 0/0 must not be divided
    // by; the verify phase simply reports 92. After that, an install line moves nothing, even at
    // 5/5.
    run_steps("dnf",
              {
                  {"Dependencies resolved.", 5, "resolve"},
                  {"Downloading Packages:", 5, "download"},
                  {"[3/5] nginx-1.24.0-1.fc40.x86_64.rpm   | 40 kB  00:00", 29, "download",
                   "nginx-1.24.0-1.fc40.x86_64.rpm"},
                  {"Running transaction check", std::nullopt},
                  {"Running transaction test", std::nullopt},
                  {"Running transaction", std::nullopt},
                  {"[3/5] nginx-1.24.0-1.fc40.x86_64.rpm   ", 73, "install"},
                  {"  Installing       : nginx-1:1.24.0-1.fc40.x86_64        1/5 ", 73, "install",
                   "nginx-1:1.24.0-1.fc40.x86_64"},
                  {"  Running scriptlet: nginx-1:1.24.0-1.fc40.x86_64        4/5", 82},
                  {"  Verifying        : nginx-1:1.24.0-1.fc40.x86_64        0/0", 92, "verify"},
                  {"  Installing       : late                                5/5", std::nullopt},
              });
    // Here the action line comes first, with no transaction header before it, and still counts as
    // install: half of the work is 45 + 23.5, cut to 68.
    run_steps("yum", {{"  Erasing    : nginx    1/2", 68, "install", "nginx"}});
}

TEST(PackagesProgress, PacmanZypperApk) {
    // The counter alone does not decide the phase: (1/2) while checking keys stays at 2 in
    // resolve, and (1/2) while installing gives 68. A downloading line without a counter keeps 5
    // and changes only the detail. The counter may be padded with a blank, as in ( 1/2).
    run_steps("pacman", {
                            {"(1/2) checking keys in keyring    [####] 100%", 2, "resolve"},
                            {":: Retrieving packages...", 5, "download"},
                            {"downloading nginx-1.26.0-1-x86_64.pkg.tar.zst...", 5, "download",
                             "nginx-1.26.0-1-x86_64.pkg.tar.zst..."},
                            {"( 1/2) installing nginx   [####] 100%", 68, "install", "nginx"},
                            {"(2/2) upgrading nginx-mod", 92, "install", "nginx-mod"},
                        });
    // The word after the counter picks the range, so (1/2) is 25 when retrieving and 68 when
    // installing. The detail is the rest of the line after the colon, including zypper's own
    // [..done].
    run_steps("zypper", {
                            {"Retrieving repository 'Main' metadata", 5, "download"},
                            {"(1/2) Retrieving: nginx-1.24-1.x86_64.rpm", 25, "download",
                             "nginx-1.24-1.x86_64.rpm"},
                            {"(1/2) Installing: nginx-1.24-1.x86_64 [..done]", 68, "install",
                             "nginx-1.24-1.x86_64 [..done]"},
                        });
    // One of four gives 45 + 11.75, cut to 56. The detail is the package name without the version
    // in brackets, and the closing OK line moves nothing.
    run_steps("apk", {
                         {"fetch https://dl-cdn.alpinelinux.org/alpine/v3.19/main/x86_64/APKINDEX",
                          5, "download"},
                         {"(1/4) Installing pcre (8.45-r3)", 56, "install", "pcre"},
                         {"(4/4) Upgrading nginx (1.24.0-r7)", 92, "install", "nginx"},
                         {"OK: 10 MiB in 20 packages", std::nullopt},
                     });
    // With no manager known there are no rules to apply, so even a well-formed apt line is
    // ignored.
    run_steps("", {{"dlstatus:1:50:x", std::nullopt}});
}

// A carriage return makes a terminal write over the line, so only the last part that is not blank
// is kept. Blanks at the end of a line without a carriage return stay as they are.
TEST(PackagesProgress, NormalizeLine) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c :
         {Case{"plain  ", "plain  "}, Case{"10%\r20%\r30%", "30%"},
          Case{"10%\r20%\r30%\r  \r", "30%"}, Case{" \r \r", ""}, Case{"\rDone", "Done"}}) {
        EXPECT_EQ(packages::normalize_line(c.in), c.out) << c.in;
    }
}

TEST(PackagesBatch, CleanLinesProgressAndExitStatus) {
    // One batcher serves the whole test, because the progress and the exit status carry over from
    // one batch to the next.
    packages::OperationBatcher batcher("apt");
    // Until an exit marker has been seen the status is -1, which keeps an unfinished operation
    // apart from one that ended with 0.
    EXPECT_EQ(batcher.exit_status(), -1);
    // Blank lines and protocol lines are dropped from the clean output, and the carriage return at
    // the end of the Get line is removed. The two pmstatus lines give 49 and then 73, and only the
    // later move is reported.
    const auto first = batcher.take({"Reading package lists...", "dlstatus:1:50:Retrieving", "  ",
                                     "Get:1 file:/repo ./ tv-a 1.0\r", "pmstatus:tv-a:10:Preparing",
                                     "pmstatus:tv-a:60:Unpacking"});
    EXPECT_EQ(first.clean,
              (QStringList{"Reading package lists...", "Get:1 file:/repo ./ tv-a 1.0"}));
    ASSERT_TRUE(first.progress);
    EXPECT_EQ(first.progress->percent, 73) << "the last move of the batch";
    EXPECT_EQ(first.progress->detail, "tv-a");

    // The overwritten percentages vanish before the line is shown. The exit marker sets the status
    // but is not shown, and as neither line moves the bar, the batch reports no progress.
    const auto second = batcher.take({"10%\r50%\rSetting up tv-a (1.0) ...", "##TERVANA-EXIT:100"});
    EXPECT_EQ(second.clean, QStringList{"Setting up tv-a (1.0) ..."});
    EXPECT_FALSE(second.progress);
    EXPECT_EQ(batcher.exit_status(), 100);
    // Blanks around the number are accepted, and a later marker replaces the status of an earlier
    // one.
    batcher.take({"##TERVANA-EXIT: 0 "});
    EXPECT_EQ(batcher.exit_status(), 0);
    // A marker that cannot be read puts the status back to -1; keeping the earlier 0 would report
    // success for an unknown result.
    batcher.take({"##TERVANA-EXIT:not a number"});
    EXPECT_EQ(batcher.exit_status(), -1);

    // A line of any length is cut before anything reads it.
    const auto huge = batcher.take({QString(20'000'000, 'x'), "after"});
    ASSERT_EQ(huge.clean.size(), 2);
    EXPECT_EQ(huge.clean[0].size(), packages::LINE_CAP);
    EXPECT_EQ(huge.clean[1], "after");
}

// Each row gives a full log and expects a failure code plus the line that proves it. Several rows
// hold text for more than one cause, so they fix which cause wins.
TEST(PackagesExplain, Table) {
    struct Case {
        const char* what;
        // The log as collected, possibly with the exit marker at its end, which must never be
        // quoted as evidence.
        QString log;
        const char* code;
        // The quoted line without blanks at its ends. It is empty only when the log has no text to
        // quote.
        const char* evidence;
    };
    // Permission is preferred to lock even if the lock message comes first, since both appear when
    // apt runs without root. Killed counts only as a whole line with no blanks around it. A dpkg
    // error is joined with its indented lines into one sentence, and is quoted even when the code
    // stays unknown. Otherwise the last useful line is taken, passing over blank lines, the exit
    // marker and apt's reading lines.
    const std::vector<Case> cases = {
        {"empty", "", "unknown", ""},
        {"blank", "  \n\t\n", "unknown", ""},
        {"permission beats lock, first line is the evidence",
         "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1\n"
         "E: Unable to acquire the dpkg frontend lock, are you root?\n",
         "permission", "E: Unable to acquire the dpkg frontend lock, are you root?"},
        {"sudo without a password", "sudo: a password is required", "permission",
         "sudo: a password is required"},
        {"lock",
         "Reading package lists...\nE: Could not get lock /var/lib/dpkg/lock-frontend. It is "
         "held by process 4242 (apt-get)\n",
         "lock",
         "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)"},
        {"essential",
         "E: Removing essential system-critical packages is not permitted. Refusing to remove dpkg",
         "essential",
         "E: Removing essential system-critical packages is not permitted. Refusing to remove "
         "dpkg"},
        {"essential proper",
         "Problem: The operation would result in removing the following protected packages: sudo",
         "essential",
         "Problem: The operation would result in removing the following protected packages: sudo"},
        {"not found", "E: Unable to locate package tv-nope", "not_found",
         "E: Unable to locate package tv-nope"},
        {"disk", "dpkg: error: failed to write status database record: No space left on device",
         "disk", "dpkg: error: failed to write status database record: No space left on device"},
        {"network", "Err:1 http://deb x\n  Temporary failure resolving 'deb.debian.org'", "network",
         "Temporary failure resolving 'deb.debian.org'"},
        {"signature",
         "W: GPG error: x: The following signatures couldn't be verified because the "
         "public key is not available: NO_PUBKEY 0E98404D386FA1D9",
         "signature",
         "W: GPG error: x: The following signatures couldn't be verified because the "
         "public key is not available: NO_PUBKEY 0E98404D386FA1D9"},
        {"repository", "E: The repository 'file:/x ./ Release' does not have a Release file.",
         "repository", "E: The repository 'file:/x ./ Release' does not have a Release file."},
        {"dependency at a line start", "x\nproblem: package a requires b\n", "dependency",
         "problem: package a requires b"},
        {"Killed with blanks around is not the word alone", "Unpacking...\n  Killed  \nmore",
         "unknown", "more"},
        {"Killed on its own line", "Unpacking...\nKilled\n##TERVANA-EXIT:137", "interrupted",
         "Killed"},
        {"killed inside text is not enough", "the job was killed by x\nlast words", "unknown",
         "last words"},
        {"the hit on the first line quotes the first line, in apt's own order",
         "Are you root?\nE: Could not get lock /var/lib/dpkg/lock-frontend", "permission",
         "Are you root?"},
        {"a stop inside dpkg left it half done",
         "E: dpkg was interrupted, you must manually run 'sudo dpkg --configure -a' to correct "
         "the problem. \n##TERVANA-EXIT:100",
         "needs_repair",
         "E: dpkg was interrupted, you must manually run 'sudo dpkg --configure -a' to correct "
         "the problem."},
        {"a half-installed package refused for removal: dpkg's reason as one line",
         "Removing tv-slow (1.0) ...\n"
         "dpkg: error processing package tv-slow (--remove):\n"
         " package is in a very bad inconsistent state; you should\n"
         " reinstall it before attempting a removal\n"
         "dpkg: too many errors, stopping\n"
         "Errors were encountered while processing:\n"
         " tv-slow\n"
         "E: Sub-process /usr/bin/dpkg returned an error code (1)\n##TERVANA-EXIT:100",
         "needs_reinstall",
         "dpkg: error processing package tv-slow (--remove): package is in a very bad "
         "inconsistent state; you should reinstall it before attempting a removal"},
        {"any dpkg failure quotes dpkg, not apt's closing line",
         "dpkg: error processing package tv-x (--configure):\n"
         " installed tv-x package post-installation script subprocess returned error exit "
         "status 3\n"
         "Errors were encountered while processing:\n tv-x\n"
         "E: Sub-process /usr/bin/dpkg returned an error code (1)\n",
         "unknown",
         "dpkg: error processing package tv-x (--configure): installed tv-x package "
         "post-installation script subprocess returned error exit status 3"},
        {"fallback skips the marker and apt's reading lines",
         "Setting up tv-a\nsomething odd\nReading package lists... Done\nReading state "
         "information...\n##TERVANA-EXIT:1\n\n",
         "unknown", "something odd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row is explained from its log alone, with no manager or exit status passed in, so
        // the wording of the output is all that decides the code.
        const Failure f = packages::explain(c.log);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.evidence, c.evidence);
    }
}

}  // namespace
}  // namespace tv::test
