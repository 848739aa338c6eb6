// One connection to a PostgreSQL server, given as a URL
// (postgresql://user[:password]@host[:port]/dbname[?param=value...]), shared by the
// PostgreSQL store and the per-device lock.
//
// Every wait is bounded: connecting gives up after 2 s, a statement after 2 s, and data
// the server does not acknowledge fails the connection after 2 s (unless the URL says
// otherwise). A device waits 3 s for the acknowledgement of a frame, so a store that
// cannot be reached is known, and the measurement refused, before the device gives up.
#ifndef LUMO_COLLECT_PGCONNECTION_H
#define LUMO_COLLECT_PGCONNECTION_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace lumo_collect {

// True for a postgresql:// or postgres:// URL; anything else is an SQLite path.
bool isPostgresUrl(const std::string &db);

// What a URL asks for, checked before anything is tried.
struct PgTarget {
    std::vector<std::pair<std::string, std::string>> options; // libpq keyword, value
    std::string address; // "user@host:port/dbname" for messages: never the password
};

// False, with the reason, when the URL does not parse.
bool parsePgUrl(const std::string &url, PgTarget &target, std::string &error);

// A statement's result, cleared when it goes.
class PgResult {
public:
    explicit PgResult(pg_result *r = nullptr) : r_(r) {}
    ~PgResult();
    PgResult(PgResult &&other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
    PgResult &operator=(PgResult &&other) noexcept;
    PgResult(const PgResult &) = delete;
    PgResult &operator=(const PgResult &) = delete;

    bool ok() const; // a command or a query that succeeded
    int rows() const;
    int columns() const;
    bool isNull(int row, int column) const;
    std::string text(int row, int column) const;
    long long integer(int row, int column) const;
    // A bytea column read in binary format.
    std::vector<uint8_t> bytes(int row, int column) const;
    std::string error() const;

private:
    pg_result *r_;
};

// Statement parameters: text for numbers and text, binary for bytea.
class PgParams {
public:
    PgParams &text(const std::string &v);
    PgParams &integer(long long v) { return text(std::to_string(v)); }
    PgParams &null();
    PgParams &bytes(const std::vector<uint8_t> &v);
    bool empty() const { return values_.empty(); }

private:
    friend class PgConnection;
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
    std::vector<int> formats_;
};

class PgConnection {
public:
    // Null with a message for the person when the server cannot be used: not reachable,
    // wrong or missing password, unknown user or database.
    static std::unique_ptr<PgConnection> connect(const PgTarget &target, std::string &error);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // binaryResult: every column comes back in binary format (used for bytea).
    PgResult exec(const char *sql, const PgParams &params = PgParams(), bool binaryResult = false);
    // Several statements in one string, no parameters.
    PgResult script(const char *sql);
    bool command(const char *sql, std::string &error);
    bool isBroken() const;
    // Connects again after the connection broke; false with the reason when it cannot.
    bool reconnect(std::string &error);
    const std::string &address() const { return target_.address; }

private:
    PgConnection(pg_conn *conn, PgTarget target) : conn_(conn), target_(std::move(target)) {}
    static pg_conn *open(const PgTarget &target);
    bool configureSession(std::string &error);

    pg_conn *conn_;
    PgTarget target_;
};

} // namespace lumo_collect

#endif
