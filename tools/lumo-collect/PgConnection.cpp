#include "PgConnection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <poll.h>

namespace lumo_collect {

namespace {

// Defaults for what the URL leaves open; see the header for why these bounds.
const std::pair<const char *, const char *> kDefaults[] = {
    {"connect_timeout", "2"},  {"tcp_user_timeout", "2000"},
    {"keepalives_idle", "10"}, {"keepalives_interval", "2"},
    {"keepalives_count", "3"}, {"application_name", "lumo-collect"},
};
// What every session sets for itself (the server's defaults would let a dead client
// hold its locks and its transaction for hours):
// - statement_timeout: the server gives up on a statement before our deadline passes;
// - client_connection_check_interval: a statement notices within 1 s that we are gone;
// - idle_in_transaction_session_timeout: a client frozen inside a transaction does not
//   hold its row locks for longer than that;
// - tcp_keepalives_* and tcp_user_timeout: the server's side of a silent path is found
//   dead within about 10 s (ignored over a Unix socket);
// - client_min_messages: no NOTICE lines ("already exists, skipping") on our stderr.
const char *const kSessionSettings =
    "SET statement_timeout = '2s'; SET client_connection_check_interval = '1s'; "
    "SET idle_in_transaction_session_timeout = '5s'; SET tcp_keepalives_idle = 5; "
    "SET tcp_keepalives_interval = 2; SET tcp_keepalives_count = 3; "
    "SET tcp_user_timeout = 10000; SET client_min_messages = warning; "
    "SET plan_cache_mode = force_generic_plan";
constexpr int kMillisPerSecond = 1000;
constexpr int kDefaultPort = 5432;

std::string firstLine(const std::string &text)
{
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

bool contains(const std::string &text, const char *what)
{
    return text.find(what) != std::string::npos;
}

// The libpq message without its "connection to server at ... failed: " lead-in, which
// the address in our own message already says.
std::string serverSaid(const std::string &message)
{
    std::string line = firstLine(message);
    const auto failed = line.find("failed: ");
    if (failed != std::string::npos)
        line = line.substr(failed + 8);
    if (line.rfind("FATAL:", 0) == 0)
        line = line.substr(6);
    line.erase(0, line.find_first_not_of(' '));
    return line;
}

// The URL as messages may show it: a password in it becomes "***".
std::string redacted(const std::string &url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const auto start = scheme + 3;
    const auto at = url.find('@', start);
    const auto slash = url.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at))
        return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// libpq's message about a URL with the URL's password, and any quoted piece of its user
// information ("invalid percent-encoded token: \"S3cret%zz\""), replaced by ***.
std::string withoutSecret(std::string message, const std::string &url)
{
    message = replaceAll(message, url, redacted(url));
    const auto scheme = url.find("://");
    const auto at = url.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme)
        return message;
    const std::string userinfo = url.substr(scheme + 3, at - scheme - 3);
    const auto colon = userinfo.find(':');
    if (colon != std::string::npos && colon + 1 < userinfo.size())
        message = replaceAll(message, userinfo.substr(colon + 1), "***");
    for (auto open = message.find('"'); open != std::string::npos;) {
        const auto close = message.find('"', open + 1);
        if (close == std::string::npos)
            break;
        const std::string quoted = message.substr(open + 1, close - open - 1);
        if (!quoted.empty() && userinfo.find(quoted) != std::string::npos)
            message.replace(open + 1, quoted.size(), "***");
        open = message.find('"', message.find('"', open + 1) + 1);
    }
    return message;
}

std::string option(const PgTarget &target, const std::string &key)
{
    for (const auto &[k, v] : target.options)
        if (k == key)
            return v;
    return {};
}

// Why a connection could not be made, in words a person can act on.
std::string describeFailure(const PgTarget &target, pg_conn *conn)
{
    const std::string message = conn ? PQerrorMessage(conn) : "out of memory";
    const std::string at = "PostgreSQL at " + target.address;
    std::string user = option(target, "user");
    std::string db = option(target, "dbname");
    if (conn && PQconnectionNeedsPassword(conn))
        return at + " wants a password for user " + user +
               " and none was given (put it in the URL, PGPASSWORD or ~/.pgpass)";
    if (contains(message, "password authentication failed"))
        // The server answers an unknown user exactly as a wrong password, on purpose.
        return at + " refused the password of user " + user +
               " (wrong password, or no such user: the server does not say which)";
    if (contains(message, "database \"") && contains(message, "does not exist"))
        return at + ": database " + db + " does not exist (create it first: createdb -h HOST -p " +
               "PORT -U " + user + " " + db + ")";
    if (contains(message, "role \"") && contains(message, "does not exist"))
        return at + ": user " + user + " does not exist";
    if (contains(message, "no pg_hba.conf entry"))
        return at + " does not let user " + user +
               " in from here (pg_hba.conf): " + serverSaid(message);
    return "cannot reach PostgreSQL at " + target.address + ": " + serverSaid(message);
}

} // namespace

namespace {

// Where the password of a postgresql://user:password@... URL lies: [first, end).
bool passwordSpan(const std::string &url, std::size_t &first, std::size_t &end)
{
    if (!isPostgresUrl(url))
        return false;
    const auto start = url.find("://") + 3;
    const auto at = url.rfind('@');
    const auto colon = url.find(':', start);
    if (at == std::string::npos || colon == std::string::npos || colon > at)
        return false;
    first = colon + 1;
    end = at;
    return first < end;
}

} // namespace

bool urlShowsPassword(const std::string &url)
{
    std::size_t first = 0;
    std::size_t end = 0;
    return passwordSpan(url, first, end);
}

bool hideUrlPassword(char *arg)
{
    std::size_t first = 0;
    std::size_t end = 0;
    if (!passwordSpan(arg, first, end))
        return false;
    std::fill(arg + first, arg + end, '*');
    return true;
}

bool isPostgresUrl(const std::string &db)
{
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

bool parsePgUrl(const std::string &url, PgTarget &target, std::string &error)
{
    char *message = nullptr;
    PQconninfoOption *parsed = PQconninfoParse(url.c_str(), &message);
    if (!parsed) {
        error = "the database URL does not parse: " +
                withoutSecret(message ? firstLine(message) : std::string("out of memory"), url) +
                " (expected postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME)";
        PQfreemem(message);
        return false;
    }
    std::map<std::string, std::string> given;
    for (PQconninfoOption *o = parsed; o->keyword; ++o)
        if (o->val && *o->val)
            given[o->keyword] = o->val;
    PQconninfoFree(parsed);
    // libpq would only find a bad port when connecting, and call it a connection error.
    if (given.count("port") &&
        given["port"].find_first_not_of("0123456789,") != std::string::npos) {
        error = "the database URL does not parse: port \"" + given["port"] +
                "\" is not a number (expected postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME)";
        return false;
    }
    for (const auto &[key, value] : kDefaults)
        given.emplace(key, value);
    target.options.assign(given.begin(), given.end());

    const char *envUser = std::getenv("PGUSER");
    const std::string user = given.count("user") ? given["user"] : envUser ? envUser : "";
    const std::string host = given.count("host") ? given["host"] : "localhost";
    const std::string port = given.count("port") ? given["port"] : std::to_string(kDefaultPort);
    const std::string db = given.count("dbname") ? given["dbname"] : user;
    target.address = (user.empty() ? "" : user + "@") + host + ":" + port + "/" + db;
    return true;
}

PgResult::~PgResult()
{
    PQclear(r_);
}

PgResult &PgResult::operator=(PgResult &&other) noexcept
{
    if (this != &other) {
        PQclear(r_);
        r_ = std::exchange(other.r_, nullptr);
    }
    return *this;
}

bool PgResult::ok() const
{
    const ExecStatusType s = r_ ? PQresultStatus(r_) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

int PgResult::rows() const
{
    return ok() ? PQntuples(r_) : 0;
}

int PgResult::columns() const
{
    return ok() ? PQnfields(r_) : 0;
}

bool PgResult::isNull(int row, int column) const
{
    return PQgetisnull(r_, row, column) != 0;
}

std::string PgResult::text(int row, int column) const
{
    return std::string(PQgetvalue(r_, row, column),
                       static_cast<std::size_t>(PQgetlength(r_, row, column)));
}

long long PgResult::integer(int row, int column) const
{
    // Binary results carry integers in network order of their own width.
    if (PQfformat(r_, column) == 0)
        return std::stoll(text(row, column));
    const auto *p = reinterpret_cast<const uint8_t *>(PQgetvalue(r_, row, column));
    const int len = PQgetlength(r_, row, column);
    uint64_t v = 0;
    for (int i = 0; i < len; ++i)
        v = (v << 8) | p[i];
    const int shift = 64 - 8 * len;
    return len == 0 ? 0 : static_cast<long long>(v << shift) >> shift; // sign-extend
}

std::vector<uint8_t> PgResult::bytes(int row, int column) const
{
    const auto *p = reinterpret_cast<const uint8_t *>(PQgetvalue(r_, row, column));
    return std::vector<uint8_t>(p, p + PQgetlength(r_, row, column));
}

std::string PgResult::error() const
{
    if (r_)
        return firstLine(PQresultErrorMessage(r_));
    return failure_.empty() ? "no result (connection lost)" : failure_;
}

PgParams &PgParams::text(const std::string &v)
{
    values_.push_back(v);
    nulls_.push_back(false);
    formats_.push_back(0);
    return *this;
}

PgParams &PgParams::textArray(const std::vector<std::string> &items)
{
    // Every element quoted, a quote or backslash in it escaped: any text stays whole.
    std::string out = "{";
    for (const std::string &item : items) {
        if (out.size() > 1)
            out += ',';
        out += '"';
        for (char c : item) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return text(out + "}");
}

PgParams &PgParams::integerArray(const std::vector<long long> &items)
{
    std::string out = "{";
    for (long long item : items)
        out += (out.size() > 1 ? "," : "") + std::to_string(item);
    return text(out + "}");
}

PgParams &PgParams::null()
{
    values_.emplace_back();
    nulls_.push_back(true);
    formats_.push_back(0);
    return *this;
}

PgParams &PgParams::bytes(const std::vector<uint8_t> &v)
{
    values_.emplace_back(v.begin(), v.end());
    nulls_.push_back(false);
    formats_.push_back(1);
    return *this;
}

namespace {

// Waits until the socket is ready for `events` or the deadline passes; false on the
// deadline (or a socket that cannot be waited on).
bool waitSocket(int fd, short events, PgConnection::Clock::time_point deadline)
{
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - PgConnection::Clock::now());
        if (left.count() <= 0 || fd < 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

std::string seconds(std::chrono::milliseconds ms)
{
    const long whole = static_cast<long>(ms.count() / kMillisPerSecond);
    const long tenths = static_cast<long>(ms.count() % kMillisPerSecond / 100);
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

} // namespace

pg_conn *PgConnection::open(const PgTarget &target, std::string &error, bool &noAnswer)
{
    std::vector<const char *> keys;
    std::vector<const char *> values;
    for (const auto &[k, v] : target.options) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    pg_conn *conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!conn || PQstatus(conn) == CONNECTION_BAD)
        return conn; // the caller says why
    const Clock::time_point until = Clock::now() + kConnectDeadline;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        if (!waitSocket(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, until)) {
            error = "cannot reach PostgreSQL at " + target.address + ": no answer within " +
                    seconds(kConnectDeadline);
            noAnswer = true;
            PQfinish(conn);
            return nullptr;
        }
        state = PQconnectPoll(conn);
    }
    if (state == PGRES_POLLING_OK)
        PQsetnonblocking(conn, 1); // PQfinish must not block on a frozen path either
    return conn;
}

std::unique_ptr<PgConnection> PgConnection::connect(const PgTarget &target, std::string &error,
                                                    bool *noAnswer)
{
    bool late = false;
    pg_conn *conn = open(target, error, late);
    if (noAnswer)
        *noAnswer = late;
    if (!conn && !error.empty())
        return nullptr;
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        error = describeFailure(target, conn);
        PQfinish(conn);
        return nullptr;
    }
    std::unique_ptr<PgConnection> c(new PgConnection(conn, target));
    c->setDeadline(Clock::now() + kConnectDeadline);
    const bool configured = c->configureSession(error);
    c->clearDeadline();
    if (!configured) {
        if (noAnswer)
            *noAnswer = c->timedOut();
        return nullptr;
    }
    return c;
}

PgConnection::~PgConnection()
{
    PQfinish(conn_);
}

bool PgConnection::configureSession(std::string &error)
{
    if (command(kSessionSettings, error))
        return true;
    error = "cannot use PostgreSQL at " + target_.address + ": " + error;
    return false;
}

void PgConnection::drop(const std::string &why)
{
    if (dropped_.empty())
        dropped_ = why;
}

pg_result *PgConnection::await()
{
    const Clock::time_point until = deadline();
    pg_result *kept = nullptr;
    // The first error of a script is its answer; otherwise its last result.
    auto failed = [](pg_result *r) {
        const ExecStatusType s = PQresultStatus(r);
        return s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK;
    };
    auto keep = [&](pg_result *r) {
        if (kept && failed(kept)) {
            PQclear(r);
            return;
        }
        PQclear(kept);
        kept = r;
    };
    while (awaitReadable(until)) {
        pg_result *r = PQgetResult(conn_);
        if (!r)
            return kept;
        keep(r);
    }
    PQclear(kept);
    return nullptr;
}

bool PgConnection::send(const PgStatement &statement, const std::string *prepared)
{
    const PgParams &p = statement.params;
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (std::size_t i = 0; i < p.values_.size(); ++i) {
        values.push_back(p.nulls_[i] ? nullptr : p.values_[i].data());
        lengths.push_back(static_cast<int>(p.values_[i].size()));
    }
    const int count = static_cast<int>(values.size());
    const int binary = statement.binaryResult ? 1 : 0;
    const int sent = prepared
                         ? PQsendQueryPrepared(conn_, prepared->c_str(), count, values.data(),
                                               lengths.data(), p.formats_.data(), binary)
                         : PQsendQueryParams(conn_, statement.sql, count, nullptr, values.data(),
                                             lengths.data(), p.formats_.data(), binary);
    if (sent)
        return true;
    drop("cannot send to PostgreSQL at " + target_.address + ": " +
         serverSaid(PQerrorMessage(conn_)));
    return false;
}

PgResult PgConnection::exec(const char *sql, const PgParams &p, bool binaryResult)
{
    if (isBroken())
        return PgResult(nullptr, failure());
    send(PgStatement{sql, p, binaryResult});
    pg_result *r = isBroken() ? nullptr : await();
    return PgResult(r, r ? std::string() : failure());
}

bool PgConnection::awaitReadable(Clock::time_point until)
{
    while (true) {
        const int flushed = PQflush(conn_);
        if (flushed < 0)
            break;
        if (flushed == 0 && !PQisBusy(conn_))
            return true;
        const short events = static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0));
        if (!waitSocket(PQsocket(conn_), events, until)) {
            timedOut_ = true;
            drop("PostgreSQL at " + target_.address + " did not answer within " +
                 seconds(kDeadline) + "; connection dropped");
            return false;
        }
        if (!PQconsumeInput(conn_))
            break;
    }
    drop("connection to PostgreSQL at " + target_.address +
         " lost: " + serverSaid(PQerrorMessage(conn_)));
    return false;
}

const std::string *PgConnection::preparedName(const char *sql, std::string &error)
{
    const auto found = prepared_.find(sql);
    if (found != prepared_.end())
        return &found->second;
    const std::string name = "lumo_" + std::to_string(prepared_.size() + 1);
    if (!PQsendPrepare(conn_, name.c_str(), sql, 0, nullptr)) {
        drop("cannot send to PostgreSQL at " + target_.address + ": " +
             serverSaid(PQerrorMessage(conn_)));
        return nullptr;
    }
    PgResult r(await(), failure());
    if (!r.ok()) {
        error = r.error();
        return nullptr;
    }
    return &prepared_.emplace(sql, name).first->second;
}

std::vector<PgResult> PgConnection::pipeline(const std::vector<PgStatement> &statements)
{
    std::vector<PgResult> results;
    if (isBroken())
        return results;
    std::vector<const std::string *> names;
    for (const PgStatement &statement : statements) {
        std::string error;
        names.push_back(preparedName(statement.sql, error));
        if (!names.back()) {
            // A session that will not take our statements is of no use.
            drop("PostgreSQL at " + target_.address + " refused a statement: " + error);
            return results;
        }
    }
    if (!PQenterPipelineMode(conn_)) {
        drop("cannot send to PostgreSQL at " + target_.address + ": " +
             serverSaid(PQerrorMessage(conn_)));
        return results;
    }
    for (std::size_t i = 0; i < statements.size(); ++i)
        if (!send(statements[i], names[i]))
            return results;
    if (!PQpipelineSync(conn_)) {
        drop("cannot send to PostgreSQL at " + target_.address + ": " +
             serverSaid(PQerrorMessage(conn_)));
        return results;
    }
    const Clock::time_point until = deadline();
    // Each statement's result is followed by a null; the sync's result comes last.
    pg_result *current = nullptr;
    while (true) {
        if (!awaitReadable(until)) {
            PQclear(current);
            return {};
        }
        pg_result *r = PQgetResult(conn_);
        if (!r) {
            results.emplace_back(current, current ? std::string() : failure());
            current = nullptr;
            if (results.size() > statements.size() || PQstatus(conn_) != CONNECTION_OK)
                break; // a lost connection ends every statement with nothing
            continue;
        }
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            break;
        }
        if (current)
            PQclear(r); // one statement, one result
        else
            current = r;
    }
    PQclear(current);
    if (PQstatus(conn_) != CONNECTION_OK) {
        drop("connection to PostgreSQL at " + target_.address +
             " lost: " + serverSaid(PQerrorMessage(conn_)));
        return {};
    }
    if (results.size() != statements.size() || !PQexitPipelineMode(conn_)) {
        drop("PostgreSQL at " + target_.address + " answered a pipeline out of order");
        return {};
    }
    return results;
}

PgResult PgConnection::script(const char *sql)
{
    if (isBroken())
        return PgResult(nullptr, failure());
    if (!PQsendQuery(conn_, sql))
        drop("cannot send to PostgreSQL at " + target_.address + ": " +
             serverSaid(PQerrorMessage(conn_)));
    pg_result *r = isBroken() ? nullptr : await();
    return PgResult(r, r ? std::string() : failure());
}

bool PgConnection::command(const char *sql, std::string &error)
{
    PgResult r = script(sql);
    if (r.ok())
        return true;
    error = r.error();
    return false;
}

std::string PgConnection::failure() const
{
    if (!dropped_.empty())
        return dropped_;
    return "connection to PostgreSQL at " + target_.address +
           " lost: " + serverSaid(PQerrorMessage(conn_));
}

bool PgConnection::keepSetting(const std::string &sql, std::string &error)
{
    settings_.push_back(sql);
    return command(sql.c_str(), error);
}

bool PgConnection::isBroken() const
{
    return !dropped_.empty() || PQstatus(conn_) != CONNECTION_OK;
}

bool PgConnection::reconnect(std::string &error)
{
    // Always a fresh session: one that is read-only, poisoned or stuck goes with the old
    // connection.
    std::unique_ptr<PgConnection> fresh = connect(target_, error, &reconnectTimedOut_);
    if (!fresh)
        return false;
    PQfinish(conn_);
    conn_ = std::exchange(fresh->conn_, nullptr);
    prepared_.clear(); // a new session knows none of them
    dropped_.clear();
    timedOut_ = false;
    for (const std::string &sql : settings_)
        if (!command(sql.c_str(), error))
            return false;
    return true;
}

} // namespace lumo_collect
