// One connection to a PostgreSQL server, given as a URL
// (postgresql://user[:password]@host[:port]/dbname[?param=value...]), shared by the
// PostgreSQL store and the per-device lock.
//
// Every wait is bounded on our side, whatever the server or the path to it does: the
// connection runs in libpq's non-blocking mode and each wait is a poll() with a deadline
// (connecting 2 s, a statement or a whole transaction 2.5 s). Past it the connection is
// dropped, not cancelled: a cancel request is a blocking connect to the same server
// that may hang just as well. The server ends the dropped session's transaction when it
// notices (it checks the client's socket every second while a statement runs, and its
// keep-alives and user time-out find a silent path within about 10 s). A device waits
// 3 s for the acknowledgement of a frame, so a store that cannot be reached is known,
// and the measurement refused, before the device gives up.
#ifndef LUMO_COLLECT_PGCONNECTION_H
#define LUMO_COLLECT_PGCONNECTION_H

#include <chrono>
#include <map>
#include <memory>
#include <optional>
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

// Overwrites the password of a PostgreSQL URL in a command-line argument with '*', so
// that ps and /proc show it no longer (after the program has copied it).
bool hideUrlPassword(char *arg);
// True for a PostgreSQL URL with a password in it (parsable or not).
bool urlShowsPassword(const std::string &url);

// False, with the reason, when the URL does not parse.
bool parsePgUrl(const std::string &url, PgTarget &target, std::string &error);

// A statement's result, cleared when it goes.
class PgResult {
public:
    explicit PgResult(pg_result *r = nullptr, std::string failure = {})
        : r_(r), failure_(std::move(failure))
    {
    }
    ~PgResult();
    PgResult(PgResult &&other) noexcept
        : r_(std::exchange(other.r_, nullptr)), failure_(std::move(other.failure_))
    {
    }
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
    std::string failure_; // why there is no result
};

// Statement parameters: text for numbers and text, binary for bytea.
class PgParams {
public:
    PgParams &text(const std::string &v);
    PgParams &integer(long long v) { return text(std::to_string(v)); }
    // Array literals for a text[] or bigint[] parameter.
    PgParams &textArray(const std::vector<std::string> &items);
    PgParams &integerArray(const std::vector<long long> &items);
    PgParams &null();
    PgParams &bytes(const std::vector<uint8_t> &v);
    bool empty() const { return values_.empty(); }

private:
    friend class PgConnection;
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
    std::vector<int> formats_;
};

// One statement of a pipeline (PgConnection::pipeline).
struct PgStatement {
    const char *sql;
    PgParams params;
    bool binaryResult = false;
};

class PgConnection {
public:
    using Clock = std::chrono::steady_clock;
    // How long one statement, or one transaction (see TransactionDeadline), may take.
    static constexpr std::chrono::milliseconds kDeadline{2500};
    // How long connecting (and setting the session up) may take.
    static constexpr std::chrono::milliseconds kConnectDeadline{4000};

    // Null with a message for the person when the server cannot be used: not reachable,
    // wrong or missing password, unknown user or database.
    // noAnswer, when given, is set when it failed because the server did not answer in time.
    static std::unique_ptr<PgConnection> connect(const PgTarget &target, std::string &error,
                                                 bool *noAnswer = nullptr);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // binaryResult: every column comes back in binary format (used for bytea).
    PgResult exec(const char *sql, const PgParams &params = PgParams(), bool binaryResult = false);
    // Sends every statement at once and then reads their results (libpq's pipeline mode):
    // one round trip for all of them instead of one each. A statement after a failed one
    // is not run (its result says so). One result per statement; none when the connection
    // failed or the deadline passed (failure() says why).
    std::vector<PgResult> pipeline(const std::vector<PgStatement> &statements);
    // Several statements in one string, no parameters.
    PgResult script(const char *sql);
    bool command(const char *sql, std::string &error);
    // Gives the session up (read-only, poisoned): the next reconnect() opens a fresh one.
    void discard(const std::string &why) { drop(why); }
    // Runs sql ("SET ...") now and again on every fresh connection; false with the reason.
    bool keepSetting(const std::string &sql, std::string &error);
    // True once the connection is lost or was dropped (a deadline passed).
    bool isBroken() const;
    // Dropped because the server did not answer in time: trying again at once would
    // only wait as long once more.
    bool timedOut() const { return timedOut_; }
    // Why the connection cannot be used (dropped, or lost).
    std::string failure() const;
    // Drops this connection (whatever state its session is in: read-only, in a failed
    // transaction, on a server that went away) and opens a fresh one; false with the
    // reason when it cannot.
    bool reconnect(std::string &error);
    // The last reconnect() failed because the server did not answer in time (a frozen
    // server or path), not because it refused at once.
    bool reconnectTimedOut() const { return reconnectTimedOut_; }
    const std::string &address() const { return target_.address; }
    // While set, every statement ends by this time instead of its own kDeadline: a
    // transaction's statements share one deadline.
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    void clearDeadline() { deadline_.reset(); }

private:
    PgConnection(pg_conn *conn, PgTarget target) : conn_(conn), target_(std::move(target)) {}
    static pg_conn *open(const PgTarget &target, std::string &error, bool &noAnswer);
    bool configureSession(std::string &error);
    // Sends what libpq holds and waits for the whole result; a null result (and a
    // dropped connection) when the deadline passes.
    pg_result *await();
    // With `prepared`, the statement of that name in this session is run.
    bool send(const PgStatement &statement, const std::string *prepared = nullptr);
    // The name of the statement's prepared form in this session, prepared now if it is
    // not yet; null (and the connection dropped, or the error in `error`) on failure.
    const std::string *preparedName(const char *sql, std::string &error);
    // Waits until libpq has a result to give (or nothing more to send and read); false,
    // with the connection dropped, on the deadline or a lost connection.
    bool awaitReadable(Clock::time_point until);
    Clock::time_point deadline() const { return deadline_ ? *deadline_ : Clock::now() + kDeadline; }
    void drop(const std::string &why);

    pg_conn *conn_;
    PgTarget target_;
    std::optional<Clock::time_point> deadline_;
    std::string dropped_; // why the connection was dropped; empty while it is usable
    bool timedOut_ = false;
    bool reconnectTimedOut_ = false;
    std::vector<std::string> settings_; // of keepSetting
    // Pipelined statements, prepared once per session (they are the same few texts over
    // and over: the server plans them once): the text's address -> the statement's name.
    std::map<const char *, std::string> prepared_;
};

// Sets one deadline for the statements of a transaction while it lives.
class TransactionDeadline {
public:
    explicit TransactionDeadline(PgConnection &conn) : conn_(conn)
    {
        conn_.setDeadline(PgConnection::Clock::now() + PgConnection::kDeadline);
    }
    ~TransactionDeadline() { conn_.clearDeadline(); }
    TransactionDeadline(const TransactionDeadline &) = delete;
    TransactionDeadline &operator=(const TransactionDeadline &) = delete;

private:
    PgConnection &conn_;
};

} // namespace lumo_collect

#endif
