// The camera port's access pieces on their own: the password file and its hashes (made by the
// real htpasswd and mkpasswd), the failure table, the session tokens, the credential check, the
// settings from the environment and the TLS file check (files made by openssl).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "access_files.h"
#include "io/access_guard.h"
#include "io/auth_file.h"
#include "io/failure_table.h"
#include "io/password_hash.h"
#include "io/server_access.h"
#include "io/session_token.h"
#include "io/tls_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Password lines of each accepted kind, made once (each costs a hash).
struct Lines {
    // The tool returns a whole "ann:hash" line, while mkpasswd gives a bare hash, so the other two
    // members add their user name themselves. Cost 4 is the lowest that bcrypt takes, which keeps
    // this hash quick.
    std::string bcrypt = AccessFiles::htpasswd_line("ann", "right horse", "-B -C 4");
    std::string yescrypt = "bob:" + AccessFiles::mkpasswd_hash("battery staple");
    std::string sha512 = "cy:" + AccessFiles::mkpasswd_hash("correct", "sha-512");
};
// The static is built on the first call, so the external tools run only once a test needs a line.
// All tests share the one const object and copy from it what they alter.
const Lines& lines() {
    static const Lines made;
    return made;
}

// Each scheme must accept its own password and refuse both that password with one letter added and
// an empty one. A check that compared only a prefix, or took a missing password as a match, would
// fail here.
TEST(PasswordHash, SchemesOfHtpasswdAndMkpasswdCheckPasswords) {
    const struct {
        std::string line;
        std::string password;
    } cases[] = {{lines().bcrypt, "right horse"},
                 {lines().yescrypt, "battery staple"},
                 {lines().sha512, "correct"}};
    for (const auto& c : cases) {
        // Cuts after the first colon, which leaves the bare hash that hash_form and
        // password_matches take.
        const std::string hash = c.line.substr(c.line.find(':') + 1);
        SCOPED_TRACE(hash);
        EXPECT_EQ(hash_form(hash), HashForm::usable);
        EXPECT_TRUE(password_matches(c.password, hash));
        EXPECT_FALSE(password_matches(c.password + "x", hash));
        EXPECT_FALSE(password_matches("", hash));
    }
}

TEST(AuthFile, AcceptedFilesAndRefusedLines) {
    // The hash without its user, so that cases below can build faulty lines from a real one: cut
    // to 20 characters, or with nothing before the colon.
    const std::string bcrypt_hash = lines().bcrypt.substr(lines().bcrypt.find(':') + 1);
    const struct {
        const char* name;
        std::string text;
        std::string problem;  // expected ending of the refusal; empty: accepted
        // Compared only when the file is accepted. The refused cases leave the loop body by
        // another path, so their 0 is not checked.
        size_t accounts;
    } cases[] = {
        {"three schemes, comments and blank lines",
         "# cameras\n" + lines().bcrypt + "\n\n" + lines().yescrypt + "\r\n" + lines().sha512 + "\n",
         "", 3},
        {"a plain password", lines().bcrypt + "\neve:secret\n",
         "line 2: not a hash (a plain password?); make the file with htpasswd -B", 0},
        {"htpasswd's default scheme", AccessFiles::htpasswd_line("eve", "pw", "-m"),
         "line 1: a hash scheme this system's crypt does not know; use htpasswd -B or mkpasswd", 0},
        {"an unknown scheme", "eve:$zz$abc$def\n",
         "line 1: a hash scheme this system's crypt does not know; use htpasswd -B or mkpasswd", 0},
        {"md5crypt", "eve:" + AccessFiles::mkpasswd_hash("pw", "md5crypt"),
         "line 1: a legacy hash scheme that is too weak; use htpasswd -B or mkpasswd", 0},
        {"a cut bcrypt hash", "eve:" + bcrypt_hash.substr(0, 20),
         "line 1: a malformed hash", 0},
        {"no colon", "# x\neve\n", "line 2: not a \"user:hash\" line", 0},
        {"no user", ":" + bcrypt_hash, "line 1: not a \"user:hash\" line", 0},
        {"a user twice", lines().bcrypt + "\n" + lines().bcrypt,
         "line 2: a user named on an earlier line", 0},
        {"no account", "# nobody yet\n", ": holds no account", 0},
    };
    AccessFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes to the same name and reads into a fresh AuthFile, so the accounts
        // counted come from this case's text alone.
        const std::string path = files.write("users", c.text);
        AuthFile file;
        const std::string problem = read_auth_file(path, file);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(file.accounts.size(), c.accounts);
            continue;
        }
        // rfind with position 0 matches only at the very start. The path must stand there in
        // quotes, because the search for secrets below skips path.size() + 2 characters, the path
        // and its two quotes; a folder name that happens to contain "ann" then does no harm.
        EXPECT_EQ(problem.rfind("\"" + path + "\"", 0), 0u) << problem;
        // Must come before the substr below: the sizes are unsigned, so a message shorter than the
        // expected ending would make the difference wrap round to a huge position and substr would
        // throw.
        ASSERT_GE(problem.size(), c.problem.size()) << problem;
        EXPECT_EQ(problem.substr(problem.size() - c.problem.size()), c.problem);
        // A refusal names no user and shows no hash or password.
        for (const char* secret : {"eve", "ann", "secret", "$2y$", "$zz$", "$1$"})
            EXPECT_EQ(problem.find(secret, path.size() + 2), std::string::npos) << problem;
    }
    AuthFile file;
    // A file that cannot be opened is refused with the system's own error text and, unlike a bad
    // line, without a line number.
    EXPECT_EQ(read_auth_file(files.dir() + "/missing", file),
              "\"" + files.dir() + "/missing\": cannot be read: No such file or directory");
}

TEST(AuthFile, AFileEveryUserMayReadIsMarked) {
    AccessFiles files;
    for (const mode_t mode : {0600, 0640, 0644}) {
        AuthFile file;
        ASSERT_EQ(read_auth_file(files.write("users", lines().bcrypt, mode), file), "");
        // Only the read bit for others counts. 0640 lets the group read and is still not marked;
        // 0644 is. The file is accepted in each case, since the mark is no refusal.
        EXPECT_EQ(file.others_may_read, mode == 0644) << std::oct << mode;
    }
}

TEST(FailureTable, TenFailuresWithinAMinuteBlockForAMinute) {
    // Empty braces take the default limits. Every call is handed its time, so the test moves
    // through two minutes without sleeping.
    FailureTable table({});
    const auto t0 = Clock::now();
    // Nine failures at 0, 5, ... 40 s, one short of the limit, so neither these nor the look at 45
    // s may report a block.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(table.fail("10.0.0.1", t0 + i * 5s));
    EXPECT_FALSE(table.blocked("10.0.0.1", t0 + 45s));
    // The tenth failure, 50 s after the first and so still within the minute. The call that
    // reaches the limit reports the block itself.
    EXPECT_TRUE(table.fail("10.0.0.1", t0 + 50s));
    EXPECT_TRUE(table.blocked("10.0.0.1", t0 + 50s));
    // The block runs from the tenth failure, not the first: 50 s + 60 s = 110 s. At 109 s it
    // holds, and at exactly 110 s, checked below, it is over.
    EXPECT_TRUE(table.blocked("10.0.0.1", t0 + 109s));
    EXPECT_FALSE(table.blocked("10.0.0.2", t0 + 60s));
    EXPECT_FALSE(table.blocked("10.0.0.1", t0 + 110s));
    // After the block the count starts from nothing.
    EXPECT_FALSE(table.fail("10.0.0.1", t0 + 111s));
}

TEST(FailureTable, FailuresSpreadOverMoreThanAMinuteDoNotBlock) {
    FailureTable table({});
    const auto t0 = Clock::now();
    // With 7 s between failures, the tenth comes 9 * 7 = 63 s after the first, so no minute ever
    // holds more than nine, however long the series goes on.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(table.fail("10.0.0.1", t0 + i * 7s)) << i;
}

TEST(FailureTable, StaysBoundedAndKeepsBlockedAddressesLongest) {
    // Small limits make both edges cheap to reach: two failures block an address, and the table
    // holds eight addresses. Limits that are not named keep their defaults.
    FailureTable table({.failures = 2, .addresses = 8});
    const auto t0 = Clock::now();
    table.fail("blocked", t0);
    EXPECT_TRUE(table.fail("blocked", t0));
    // A hundred new addresses, 1 ms apart, press on a table of eight. "blocked" is the oldest
    // entry by then, so dropping entries by age alone would lose it first and lift its block.
    for (int i = 0; i < 100; ++i) table.fail("10.0.1." + std::to_string(i), t0 + 1s + i * 1ms);
    EXPECT_EQ(table.size(), 8u);
    EXPECT_TRUE(table.blocked("blocked", t0 + 2s));
    // The newest address is still counted: its second failure blocks it.
    EXPECT_TRUE(table.fail("10.0.1.99", t0 + 2s));
    // Entries that no longer count all go when room is needed.
    table.fail("late", t0 + 5min);
    // Five minutes on, the earlier failures are more than a minute old and the blocks have run
    // out, so only "late" is left.
    EXPECT_EQ(table.size(), 1u);
}

TEST(SessionTokens, ValidUntilTheirLifetimeEndsAndOnlyFromTheirServer) {
    // Two objects made the same way must not accept each other's tokens, so what a token is
    // checked against belongs to the object that issued it.
    const SessionTokens tokens, other;
    const auto t0 = Clock::now();
    const std::string token = tokens.issue(t0);
    EXPECT_TRUE(tokens.valid(token, t0));
    // The checks keep 2 s before and 1 s after the end of the lifetime, so the exact moment of
    // expiry is not pinned down here.
    EXPECT_TRUE(tokens.valid(token, t0 + SessionTokens::lifetime - 2s));
    EXPECT_FALSE(tokens.valid(token, t0 + SessionTokens::lifetime + 1s));
    EXPECT_FALSE(other.valid(token, t0));
    std::string changed = token;
    // Picks a digit that surely differs from the last character: '0' becomes '1' and anything else
    // becomes '0'. Writing a fixed character could leave the token unchanged.
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(tokens.valid(changed, t0));
    // A later expiry with the old signature does not pass.
    const std::string later = std::to_string(std::stoll(token) + 3600) + token.substr(token.find('.'));
    // stoll stops at the dot, so only the number in front is raised by 3600 while the part from
    // the dot on stays as issued: "100.ab" would become "3700.ab".
    EXPECT_FALSE(tokens.valid(later, t0));
    // Malformed text must give false and not throw. The last one has 23 digits before the dot,
    // more than a 64-bit integer can hold, so a plain conversion would overflow.
    for (const char* text : {"", ".", "12", "x.y", "99999999999999999999999.ab"})
        EXPECT_FALSE(tokens.valid(text, t0)) << text;
}

TEST(AccessGuard, BasicCredentialsAndCookiesAreRead) {
    std::string user, password;
    EXPECT_TRUE(basic_credentials("Basic YW5uOnJpZ2h0IGhvcnNl", user, password));
    EXPECT_EQ(user, "ann");
    EXPECT_EQ(password, "right horse");
    // The scheme name may be in any case, and extra spaces before and after the data are skipped.
    // A password may contain colons, a user name may not.
    EXPECT_TRUE(basic_credentials("basic  YTpiOmM= ", user, password));  // the first colon splits
    EXPECT_EQ(user, "a");
    EXPECT_EQ(password, "b:c");
    // Refused are another scheme, missing data, data without its padding, characters outside the
    // Base64 alphabet and text after the padding.
    for (const char* value : {"Bearer YW5uOng=", "Basic", "Basic YW5u", "Basic YW5uOng", "Basic !!!!",
                              "Basic YW5uOng=x"})
        EXPECT_FALSE(basic_credentials(value, user, password)) << value;
    EXPECT_EQ(cookie_value("a=1; lpd_cam_session=12.ab; b=2", "lpd_cam_session"), "12.ab");
    EXPECT_EQ(cookie_value("lpd_cam_session=7", "lpd_cam_session"), "7");
    // The whole name has to match. A cookie whose name merely ends or begins with the wanted one
    // is passed over, and a cookie that is not found gives an empty string.
    EXPECT_EQ(cookie_value("xlpd_cam_session=7; lpd_cam_sessionx=8", "lpd_cam_session"), "");
}

class AccessGuardTest : public ::testing::Test {
protected:
    // Turns the client's full header line into the bare value that the guard takes. The prefix has
    // 15 characters; the 17 taken off the length are those and two more at the end of the line.
    static std::string header(const std::string& user, const std::string& password) {
        std::string h = basic_authorization(user, password);
        return h.substr(std::string("Authorization: ").size(), h.size() - 17);
    }
    // substr(4) drops "ann:" and leaves the hash. Each test gets a guard of its own, so hash
    // counts and failures start from zero.
    AccessGuard guard{{{"ann", lines().bcrypt.substr(4)}}, FailureTable::Limits{}};
    const Clock::time_point t0 = Clock::now();
};

TEST_F(AccessGuardTest, RightCredentialsAreVerifiedOnceAndRemembered) {
    const std::string right = header("ann", "right horse");
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(guard.check({"10.0.0.1", right, ""}, t0 + i * 1s),
                  AccessVerdict::allowed_by_password);
    // Fifty checks over 49 s cost one hash: the first verifies the password, the other 49 find the
    // credentials remembered.
    EXPECT_EQ(guard.hashesComputed(), 1u);
    EXPECT_TRUE(guard.remembers(right, t0 + 50s));
    EXPECT_FALSE(guard.remembers(header("ann", "wrong"), t0));
    // Past the remembered time the credentials are verified again.
    EXPECT_EQ(guard.check({"10.0.0.1", right, ""}, t0 + 2min), AccessVerdict::allowed_by_password);
    EXPECT_EQ(guard.hashesComputed(), 2u);
}

TEST_F(AccessGuardTest, WrongCredentialsBlockTheirAddressAfterTen) {
    const struct {
        const char* name;
        std::string authorization;
    } wrong[] = {{"wrong password", header("ann", "wrong")},
                 {"unknown user", header("nobody", "right horse")},
                 {"not Basic", "Bearer abc"}};
    for (int i = 0; i < 9; ++i) {
        // Nine rounds use each of the three kinds three times. The two Basic kinds cost a hash
        // each time and the Bearer one none, hence the six hashes below.
        const auto& w = wrong[i % 3];
        EXPECT_EQ(guard.check({"10.0.0.9", w.authorization, ""}, t0), AccessVerdict::unauthorized)
            << w.name;
    }
    // An unknown user costs a hash like a wrong password: the time does not tell them apart.
    EXPECT_EQ(guard.hashesComputed(), 6u);
    // The tenth failure still has its password hashed, the seventh hash, and its own answer
    // already reports the block.
    EXPECT_EQ(guard.check({"10.0.0.9", header("ann", "x"), ""}, t0),
              AccessVerdict::too_many_failures);
    const std::string right = header("ann", "right horse");
    EXPECT_EQ(guard.check({"10.0.0.9", right, ""}, t0 + 30s), AccessVerdict::too_many_failures);
    EXPECT_EQ(guard.hashesComputed(), 7u);  // nothing is verified for a blocked address
    EXPECT_EQ(guard.check({"10.0.0.8", right, ""}, t0 + 30s), AccessVerdict::allowed_by_password);
    // All ten failures were at t0, so the block ends at t0 + 60 s.
    EXPECT_EQ(guard.check({"10.0.0.9", right, ""}, t0 + 61s), AccessVerdict::allowed_by_password);
    // No credentials at all is no guess: it does not count.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(guard.check({"10.0.0.7", "", ""}, t0), AccessVerdict::unauthorized);
    // Twenty requests without credentials are twice the limit, yet the address can still log in.
    EXPECT_EQ(guard.check({"10.0.0.7", right, ""}, t0), AccessVerdict::allowed_by_password);
}

TEST_F(AccessGuardTest, ASessionCookieStandsForTheCredentials) {
    const std::string cookie = std::string("x=1; lpd_cam_session=") + guard.newSession(t0);
    EXPECT_EQ(guard.check({"10.0.0.1", "", cookie}, t0 + 1s), AccessVerdict::allowed_by_session);
    // After 11 minutes the session is over, and with no Authorization value to fall back on the
    // request is unauthorized.
    EXPECT_EQ(guard.check({"10.0.0.1", "", cookie}, t0 + 11min), AccessVerdict::unauthorized);
    EXPECT_EQ(guard.check({"10.0.0.1", "", "lpd_cam_session=1.2"}, t0),
              AccessVerdict::unauthorized);
    // Neither a valid, an expired nor an invented session leads to a password hash.
    EXPECT_EQ(guard.hashesComputed(), 0u);
}

// The settings from the environment, restored after each case.
class ServerAccessSettings : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a variable left set would reach the next
    // test. They are unset, not set back to earlier values.
    void TearDown() override {
        for (const char* name :
             {"LPD_CAM_BIND", "LPD_CAM_AUTH_FILE", "LPD_CAM_TLS_CERT", "LPD_CAM_TLS_KEY"})
            unsetenv(name);
    }
    std::string read(ServerAccess& access, std::vector<std::string>& warnings) {
        return read_server_access(access, warnings);
    }
};

TEST_F(ServerAccessSettings, NoneSetLeavesThePortOpen) {
    ServerAccess access;
    std::vector<std::string> warnings;
    EXPECT_EQ(read(access, warnings), "");
    EXPECT_TRUE(access.bind_address.empty() && access.accounts.empty() && access.tls_cert.empty());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(ServerAccessSettings, BindAddresses) {
    for (const char* good : {"127.0.0.1", "0.0.0.0", "::1", "::", "fe80::1"}) {
        setenv("LPD_CAM_BIND", good, 1);
        ServerAccess access;
        std::vector<std::string> warnings;
        EXPECT_EQ(read(access, warnings), "") << good;
        EXPECT_EQ(access.bind_address, good);
    }
    // Only literal addresses pass: no host or interface names and no brackets. A variable that is
    // set but empty is an error too, and is not treated as unset.
    for (const char* bad : {"", "localhost", "127.0.0.256", "1.2.3", "::g", "[::1]", "eth0"}) {
        setenv("LPD_CAM_BIND", bad, 1);
        ServerAccess access;
        std::vector<std::string> warnings;
        EXPECT_EQ(read(access, warnings),
                  std::string("LPD_CAM_BIND \"") + bad + "\" is not an IPv4 or IPv6 address");
    }
}

TEST_F(ServerAccessSettings, PasswordFileAndItsWarning) {
    AccessFiles files;
    // Mode 0644 is what brings the warning about. It does not stop the start: the returned problem
    // stays empty and the account is loaded.
    setenv("LPD_CAM_AUTH_FILE", files.write("users", lines().bcrypt + "\n", 0644).c_str(), 1);
    ServerAccess access;
    std::vector<std::string> warnings;
    EXPECT_EQ(read(access, warnings), "");
    ASSERT_EQ(access.accounts.size(), 1u);
    EXPECT_EQ(access.accounts[0].user, "ann");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "LPD_CAM_AUTH_FILE \"" + files.dir() +
                               "/users\" may be read by every user of this system (chmod o-r it)");
}

TEST(TlsFiles, MatchingPairPassesAndEveryFaultIsNamed) {
    AccessFiles files;
    files.make_certificates();
    const std::string d = files.dir() + "/";
    const std::string garbage = files.write("garbage.pem", "not a certificate\n");
    // Mode 0 takes away every permission, so opening the file fails for any user but root.
    const std::string unreadable = files.write("unreadable.pem", "x", 0);
    const struct {
        const char* name;
        // The problem is compared as the full message, not just its ending; an empty one means
        // that the pair is accepted.
        std::string cert, key, problem;
    } cases[] = {
        {"matching pair", d + "cert.pem", d + "key.pem", ""},
        {"missing certificate", d + "none.pem", d + "key.pem",
         "LPD_CAM_TLS_CERT \"" + d + "none.pem\": No such file or directory"},
        {"missing key", d + "cert.pem", d + "none.pem",
         "LPD_CAM_TLS_KEY \"" + d + "none.pem\": No such file or directory"},
        {"certificate not PEM", garbage, d + "key.pem",
         "LPD_CAM_TLS_CERT \"" + garbage + "\": not a PEM certificate"},
        {"key not PEM", d + "cert.pem", garbage,
         "LPD_CAM_TLS_KEY \"" + garbage +
             "\": not a PEM private key (or one protected by a pass phrase)"},
        {"key of another certificate", d + "cert.pem", d + "other_key.pem",
         "LPD_CAM_TLS_KEY \"" + d + "other_key.pem\" does not belong to LPD_CAM_TLS_CERT \"" + d +
             "cert.pem\""},
        {"the certificate as key", d + "cert.pem", d + "cert.pem",
         "LPD_CAM_TLS_KEY \"" + d +
             "cert.pem\": not a PEM private key (or one protected by a pass phrase)"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_tls_files(c.cert, c.key), c.problem) << c.name;
    // A key that cannot be read: no permission (root may read any file, but not a folder).
    const std::string key = geteuid() != 0 ? unreadable : files.dir();
    const std::string why = geteuid() != 0 ? "Permission denied" : "Is a directory";
    EXPECT_EQ(check_tls_files(d + "cert.pem", key), "LPD_CAM_TLS_KEY \"" + key + "\": " + why);
}

}  // namespace
