#pragma once
// A console on loopback against a fresh database of the private MariaDB, with one user per role
// and a clock that the test moves.

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "database.h"
#include "platform/clock.h"
#include "web/console.h"

namespace quenwick::web::test {

/// A signed-in browser: the cookie and the CSRF token it read at sign-in.
struct Browser {
    std::string cookie;
    std::string csrf;
};

class WebTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override;
    void TearDown() override;
    /// Lets a suite change the console's options before it starts.
    virtual void configure(ConsoleOptions& options) { (void)options; }

    /// The password of the users made in SetUp (one per role, named after the role).
    static constexpr const char* kPassword = "correct horse battery";

    httplib::Client client();
    /// Headers a page of this console sends: the session cookie, the CSRF token and our origin.
    httplib::Headers headers(const Browser& b, bool withCsrf = true);
    Browser signIn(const std::string& name, const std::string& password = kPassword);

    /// Audit rows with this action.
    int auditCount(const std::string& action);

    platform::ManualClock clock{1700000000};
    /// The server's report folder as the console sees it; removed with the test.
    std::string reportFolder;
    std::unique_ptr<Console> console;
    /// The options the console was made with, for a test that makes another.
    ConsoleOptions options;
    std::string origin;

private:
    std::thread server_;
};

}  // namespace quenwick::web::test
