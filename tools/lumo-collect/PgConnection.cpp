#include "PgConnection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <map>

namespace lumo_collect {

namespace {

// Defaults for what the URL leaves open; see the header for why these bounds.
const std::pair<const char *, const char *> kDefaults[] = {
    {"connect_timeout", "2"},  {"tcp_user_timeout", "2000"},
    {"keepalives_idle", "10"}, {"keepalives_interval", "2"},
    {"keepalives_count", "3"}, {"application_name", "lumo-collect"},
};
const char *const kStatementTimeout = "SET statement_timeout = '2s'";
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
        return at + " refused the password of user " + user + " (wrong password)";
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
                replaceAll(message ? firstLine(message) : std::string("out of memory"), url,
                           redacted(url)) +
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
    return r_ ? firstLine(PQresultErrorMessage(r_)) : "no result (connection lost)";
}

PgParams &PgParams::text(const std::string &v)
{
    values_.push_back(v);
    nulls_.push_back(false);
    formats_.push_back(0);
    return *this;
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

pg_conn *PgConnection::open(const PgTarget &target)
{
    std::vector<const char *> keys;
    std::vector<const char *> values;
    for (const auto &[k, v] : target.options) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    return PQconnectdbParams(keys.data(), values.data(), 0);
}

std::unique_ptr<PgConnection> PgConnection::connect(const PgTarget &target, std::string &error)
{
    pg_conn *conn = open(target);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        error = describeFailure(target, conn);
        PQfinish(conn);
        return nullptr;
    }
    std::unique_ptr<PgConnection> c(new PgConnection(conn, target));
    if (!c->configureSession(error))
        return nullptr;
    return c;
}

PgConnection::~PgConnection()
{
    PQfinish(conn_);
}

bool PgConnection::configureSession(std::string &error)
{
    if (command(kStatementTimeout, error))
        return true;
    error = "cannot use PostgreSQL at " + target_.address + ": " + error;
    return false;
}

PgResult PgConnection::exec(const char *sql, const PgParams &p, bool binaryResult)
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (std::size_t i = 0; i < p.values_.size(); ++i) {
        values.push_back(p.nulls_[i] ? nullptr : p.values_[i].data());
        lengths.push_back(static_cast<int>(p.values_[i].size()));
    }
    return PgResult(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                 values.data(), lengths.data(), p.formats_.data(),
                                 binaryResult ? 1 : 0));
}

PgResult PgConnection::script(const char *sql)
{
    return PgResult(PQexec(conn_, sql));
}

bool PgConnection::command(const char *sql, std::string &error)
{
    PgResult r = script(sql);
    if (r.ok())
        return true;
    error = isBroken() ? "connection to PostgreSQL at " + target_.address +
                             " lost: " + serverSaid(PQerrorMessage(conn_))
                       : r.error();
    return false;
}

bool PgConnection::isBroken() const
{
    return PQstatus(conn_) != CONNECTION_OK;
}

bool PgConnection::reconnect(std::string &error)
{
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
        error = describeFailure(target_, conn_);
        return false;
    }
    return configureSession(error);
}

} // namespace lumo_collect
