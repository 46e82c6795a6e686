#include "quenwick/db_connection.h"

#include <mysql.h>

#include <strings.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "protocol/text.h"
#include "quenwick/server_app.h"
#include "quenwick/settings.h"
#include "statement.h"

namespace quenwick {

namespace store_detail {

std::string formatStatement(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

const DbField& column(const DbRow& row, std::size_t index) {
    return columnOf(row, index);
}

std::string cutUtf8Characters(const std::string& text, std::size_t maxCharacters) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == maxCharacters)
                return text.substr(0, i);
            ++characters;
        }
    }
    return text;
}

std::string threeByteUtf8(std::string_view text) {
    const std::u16string units = protocol::utf8ToUtf16(text);
    std::u16string kept;
    kept.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u < 0xE000) {
            // A pair stands for one character beyond three bytes: one replacement for both.
            if (u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] < 0xE000) {
                ++i;
            }
            kept.push_back(0xFFFD);
        } else {
            kept.push_back(u);
        }
    }
    return protocol::utf16ToUtf8(kept);
}

const char* Quoting::operator()(std::string_view text) {
    platform::Result<std::string> escaped = db_.escape(text);
    if (!escaped) {
        if (!failure_)
            failure_ = escaped.error();
        return "";
    }
    return texts_.emplace_back(std::move(*escaped)).c_str();
}

platform::Status Quoting::execute(const std::string& statement) {
    if (failure_)
        return *failure_;
    return db_.execute(statement);
}

platform::Result<std::vector<DbRow>> Quoting::select(const std::string& statement) {
    if (failure_)
        return *failure_;
    return db_.select(statement);
}

}  // namespace store_detail

namespace {

constexpr int kErrorDuplicateKey = 1062;

// Seconds; a connect that hangs must not stall an engine that holds a table lock.
constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr unsigned kReadWriteTimeoutSeconds = 30;

// The library's global state must be set up once before threads connect at the same time.
void initialiseClientLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the connection is of no further use: the server went away, the link broke
// or timed out. Any other error leaves the connection open for the next statement.
bool connectionLost(int errorNumber) {
    switch (errorNumber) {
        case 2002:  // cannot reach the local socket
        case 2003:  // cannot reach the server
        case 2006:  // the server has gone away
        case 2013:  // lost the connection during a query
        case 2055:  // lost the connection at a system call
        case 1927:  // the connection was killed
        case 1053:  // the server is shutting down
            return true;
        default:
            return false;
    }
}

/// Errors that say the database cannot serve statements now, as opposed to a statement that
/// waited for a lock or was refused.
bool databaseUnavailable(int errorNumber) {
    switch (errorNumber) {
        case 1021:  // disk full
        case 1040:  // too many connections
        case 1047:  // a cluster node that is not ready for statements
        case 1114:  // table full
            return true;
        default:
            return connectionLost(errorNumber) || (errorNumber >= 2000 && errorNumber < 3000);
    }
}

struct ResultFreer {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

}  // namespace

const DbField& columnOf(const DbRow& row, std::size_t index) {
    static const DbField absent;
    return index < row.size() ? row[index] : absent;
}

bool isPresent(const DbField& field) {
    return field.has_value() && !field->empty();
}

std::int32_t fieldToInt(const DbField& field) {
    if (!field)
        return 0;
    return static_cast<std::int32_t>(std::strtol(field->c_str(), nullptr, 10));
}

double fieldToReal(const DbField& field) {
    if (!field)
        return 0.0;
    return std::strtod(field->c_str(), nullptr);
}

bool IdListContains(std::string_view list, std::int32_t value) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        const std::string piece(list.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (fieldToInt(piece) == value)
            return true;
        if (comma == std::string_view::npos)
            return false;
        start = comma + 1;
    }
}

void DbConnection::HandleCloser::operator()(st_mysql* handle) const {
    mysql_close(handle);
}

namespace {

/// The entry of the address list that answered last. Every connection of the process starts
/// there, so that after one node fails they all move on together instead of each trying the
/// failed node first.
std::atomic<std::size_t> preferredAddress{0};

constexpr int kErrorNodeNotReady = 1047;

platform::Error notOpen() {
    return {kErrorNotOpen, "not connected to the database"};
}

/// The client library's error of the handle, as the failing call's result.
platform::Error clientError(st_mysql* handle) {
    return {static_cast<int>(mysql_errno(handle)), mysql_error(handle)};
}

}  // namespace

platform::Status DbConnection::Open(const DatabaseSettings& settings) {
    Close();
    for (const std::string* text : {&settings.user, &settings.password, &settings.dbName}) {
        if (text->size() > kMaxSettingBytes)
            return platform::Error{kErrorBadSettings, "a database setting is longer than 63 bytes"};
    }
    const std::vector<HostPort> addresses = databaseAddresses(settings);
    if (addresses.empty())
        return platform::Error{kErrorBadSettings,
                               "no database address in \"" + settings.host + "\""};
    for (const HostPort& address : addresses) {
        if (address.host.size() > kMaxSettingBytes)
            return platform::Error{kErrorBadSettings, "a database host is longer than 63 bytes"};
    }

    initialiseClientLibrary();
    const std::size_t first = preferredAddress.load() % addresses.size();
    platform::Status last;
    for (std::size_t tried = 0; tried < addresses.size(); ++tried) {
        const std::size_t index = (first + tried) % addresses.size();
        last = openAt(settings, addresses[index]);
        if (last) {
            address_ = index;
            preferredAddress.store(index);
            return last;
        }
    }
    return last;
}

platform::Status DbConnection::openAt(const DatabaseSettings& settings, const HostPort& address) {
    std::unique_ptr<st_mysql, HandleCloser> handle(mysql_init(nullptr));
    if (!handle)
        return platform::Error{kErrorNotOpen, "the database client library gives no handle"};

    const unsigned connectTimeout = kConnectTimeoutSeconds;
    const unsigned ioTimeout = kReadWriteTimeoutSeconds;
    mysql_options(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(handle.get(), MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(handle.get(), MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    // The client's own character set decides how texts are escaped; it must match the session's.
    mysql_options(handle.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");

    if (mysql_real_connect(handle.get(), address.host.c_str(), settings.user.c_str(),
                           settings.password.c_str(), settings.dbName.c_str(), address.port,
                           nullptr, 0) == nullptr) {
        return clientError(handle.get());
    }
    // A cluster node answers the connect even while it is outside the primary component; only
    // a statement tells. On a cluster, a read must also see what was written through another
    // node (another server's claim, a flag the front end set there), so reads wait for the
    // node to have applied every write it knows of.
    static constexpr char kProbe[] = "select @@wsrep_on";
    if (mysql_real_query(handle.get(), kProbe, sizeof kProbe - 1) != 0) {
        if (mysql_errno(handle.get()) == kErrorNodeNotReady)
            return clientError(handle.get());
        // Any other refusal: not a cluster node (a server without the variable).
    } else {
        ResultPtr result(mysql_store_result(handle.get()));
        MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
        const bool cluster = row != nullptr && row[0] != nullptr && std::strcmp(row[0], "1") == 0;
        result.reset();
        static constexpr char kSyncWait[] = "set session wsrep_sync_wait=1";
        if (cluster && mysql_real_query(handle.get(), kSyncWait, sizeof kSyncWait - 1) != 0)
            return clientError(handle.get());
    }
    reopenWanted_ = false;
    handle_ = std::move(handle);
    // The connect already chose utf8mb4 for the client; this only states it for the session
    // again, and a refusal of it would show on the next statement anyway.
    (void)execute("set names utf8mb4");
    return {};
}

void DbConnection::Close() {
    handle_.reset();
}

platform::Error DbConnection::noteFailure() {
    if (!handle_)
        return notOpen();
    platform::Error error = clientError(handle_.get());
    if (outcomes_ != nullptr && databaseUnavailable(error.code))
        outcomes_->statementFailed();
    const bool nodeRefused = error.code == kErrorNodeNotReady;
    if (connectionLost(error.code) || nodeRefused) {
        // The next connection of every thread starts at the next address, unless another
        // thread has already moved on.
        std::size_t failed = address_;
        preferredAddress.compare_exchange_strong(failed, address_ + 1);
    }
    if (connectionLost(error.code))
        handle_.reset();
    else if (nodeRefused)
        reopenWanted_ = true;
    return error;
}

void DbConnection::noteSuccess() {
    if (outcomes_ != nullptr)
        outcomes_->statementSucceeded();
}

platform::Result<std::string> DbConnection::escape(std::string_view text) {
    if (!handle_)
        return notOpen();
    std::string out(text.size() * 2 + 1, '\0');
    const unsigned long length = mysql_real_escape_string(handle_.get(), out.data(), text.data(),
                                                          static_cast<unsigned long>(text.size()));
    if (length == static_cast<unsigned long>(-1))
        return clientError(handle_.get());
    out.resize(length);
    return out;
}

platform::Status DbConnection::execute(std::string_view statement) {
    if (!handle_)
        return notOpen();
    if (mysql_real_query(handle_.get(), statement.data(),
                         static_cast<unsigned long>(statement.size())) != 0) {
        return noteFailure();
    }
    // A statement that produces rows must have them read before the next one can run.
    // No sign of the database's health on its own: a rollback after a failed insert succeeds.
    ResultPtr result(mysql_store_result(handle_.get()));
    return {};
}

platform::Result<std::vector<DbRow>> DbConnection::select(std::string_view statement) {
    if (!handle_)
        return notOpen();
    if (mysql_real_query(handle_.get(), statement.data(),
                         static_cast<unsigned long>(statement.size())) != 0) {
        return noteFailure();
    }
    ResultPtr result(mysql_store_result(handle_.get()));
    if (!result) {
        if (mysql_errno(handle_.get()) == 0)
            return platform::Error{0, "the statement gave no rows to select"};
        return noteFailure();
    }
    const unsigned columns = mysql_num_fields(result.get());
    std::vector<DbRow> rows;
    rows.reserve(static_cast<std::size_t>(mysql_num_rows(result.get())));
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        DbRow& out = rows.emplace_back(columns);
        for (unsigned c = 0; c < columns; ++c) {
            if (row[c] != nullptr)
                out[c].emplace(row[c], lengths[c]);
        }
    }
    noteSuccess();
    return rows;
}

platform::Status DbConnection::selectEach(std::string_view statement,
                                          const std::function<bool(RowFields)>& onRow) {
    if (!handle_)
        return notOpen();
    if (mysql_real_query(handle_.get(), statement.data(),
                         static_cast<unsigned long>(statement.size())) != 0) {
        return noteFailure();
    }
    ResultPtr result(mysql_use_result(handle_.get()));
    if (!result) {
        if (mysql_errno(handle_.get()) == 0)
            return platform::Error{0, "the statement gave no rows to select"};
        return noteFailure();
    }
    const unsigned columns = mysql_num_fields(result.get());
    std::vector<std::optional<std::string_view>> fields(columns);
    bool wanted = true;
    // Every row must be fetched before the connection can run another statement, even after the
    // caller has seen enough.
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (!wanted)
            continue;
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        for (unsigned c = 0; c < columns; ++c) {
            if (row[c] != nullptr)
                fields[c].emplace(row[c], lengths[c]);
            else
                fields[c].reset();
        }
        wanted = onRow(RowFields(fields));
    }
    if (mysql_errno(handle_.get()) != 0)
        return noteFailure();
    noteSuccess();
    return {};
}

std::uint64_t DbConnection::affectedRows() const {
    if (!handle_)
        return 0;
    const my_ulonglong rows = mysql_affected_rows(handle_.get());
    return rows == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::uint64_t>(rows);
}

platform::Result<bool> DbConnection::beginBatch(std::uint64_t batch) {
    if (platform::Status begun = execute("start transaction"); !begun)
        return begun.error();
    const std::string marker = store_detail::formatStatement(
        "insert into `%s` (`batch_id`,`stored_at`) values (%llu,unix_timestamp())",
        kBatchMarkerTable, static_cast<unsigned long long>(batch));
    platform::Status marked = execute(marker);
    if (marked)
        return true;
    platform::Error failed = abandonBatch(marked.error());
    if (failed.code == kErrorDuplicateKey)
        return false;
    return failed;
}

platform::Status DbConnection::commitBatch() {
    platform::Status committed = execute("commit");
    if (committed)
        return committed;
    return abandonBatch(committed.error());
}

platform::Error DbConnection::abandonBatch(platform::Error failed) {
    // Whether the rollback goes through changes nothing: a transaction that is not committed
    // is dropped by the server all the same, also when the connection is gone.
    (void)execute("rollback");
    return failed;
}

platform::Status DbConnection::InTransaction(const std::function<platform::Status()>& body) {
    if (platform::Status begun = execute("start transaction"); !begun)
        return begun;
    if (platform::Status done = body(); !done)
        return abandonBatch(done.error());
    return commitBatch();
}

platform::Status DbConnection::CreateBatchMarkers() {
    return execute(
        "create table if not exists `to_store_batch` (`batch_id` bigint unsigned NOT "
        "NULL,`stored_at` int NOT NULL,PRIMARY KEY(`batch_id`),KEY `batchstoredat` "
        "(`stored_at`)) ENGINE=InnoDB");
}

platform::Status DbConnection::PruneBatchMarkers(std::int64_t maxAgeSeconds) {
    return execute(
        store_detail::formatStatement("delete from `%s` where `stored_at`<unix_timestamp()-%lld",
                                      kBatchMarkerTable, static_cast<long long>(maxAgeSeconds)));
}

bool DbConnection::TableExists(std::string_view name) {
    const auto rows = select("show tables");
    if (!rows)
        return false;
    const std::string wanted(name);
    for (const DbRow& row : *rows) {
        if (!row.empty() && row[0] && strcasecmp(row[0]->c_str(), wanted.c_str()) == 0)
            return true;
    }
    return false;
}

}  // namespace quenwick
