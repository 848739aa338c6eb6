#include "Options.h"

#include "DinList.h"
#include "HttpEndpoint.h"
#include "TimeText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace lumo_collect {

namespace {

constexpr long kMaxPort = 65535;
constexpr int kMaxVerbosity = 2;

bool parseLong(const std::string &text, long min, long max, long &out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return false;
    out = value;
    return true;
}

bool parseSeconds(const std::string &text, double &out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0)
        return false;
    out = value;
    return true;
}

// Walks the arguments; takeValue hands out the value of an option that needs one.
class ArgReader {
public:
    explicit ArgReader(const std::vector<std::string> &args) : args_(args) {}
    bool done() const { return pos_ >= args_.size(); }
    const std::string &next() { return args_[pos_++]; }
    bool takeValue(const std::string &option, std::string &value, std::string &error)
    {
        if (done()) {
            error = option + " needs a value";
            return false;
        }
        value = next();
        return true;
    }

private:
    const std::vector<std::string> &args_;
    std::size_t pos_ = 0;
};

// "ADDR:PORT" with a literal IPv4 address or "[IPv6]:PORT".
bool parseListen(const std::string &text, ListenAddress &out, std::string &error)
{
    error = "--listen: \"" + text + "\" is not ADDR:PORT (127.0.0.1:5000, [::1]:5000, [::]:5000)";
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string address = text.substr(0, colon);
    const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    if (bracketed)
        address = address.substr(1, address.size() - 2);
    unsigned char bytes[sizeof(in6_addr)];
    const bool v4 = !bracketed && inet_pton(AF_INET, address.c_str(), bytes) == 1;
    const bool v6 = bracketed && inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    long port = 0;
    if ((!v4 && !v6) || !parseLong(text.substr(colon + 1), 1, kMaxPort, port))
        return false;
    out.address = address;
    out.port = static_cast<uint16_t>(port);
    error.clear();
    return true;
}

bool parseFormat(const std::string &text, ExportFormat &format)
{
    if (text == "csv")
        format = ExportFormat::Csv;
    else if (text == "jsonl")
        format = ExportFormat::Jsonl;
    else if (text == "hdf5")
        format = ExportFormat::Hdf5;
    else
        return false;
    return true;
}

bool parseTimeBound(const std::string &option, const std::string &text, std::string &out,
                    std::string &error)
{
    if (parseDeviceTimeBound(text, out))
        return true;
    error = option + ": \"" + text +
            "\" is not a device time (yyyy-MM-dd or yyyy-MM-dd HH:mm[:ss], no zone: "
            "measured_at is the device's clock)";
    return false;
}

// "90", "90s", "15m", "6h", "2d": a positive whole number of seconds.
bool parseDuration(const std::string &text, long &seconds)
{
    static const std::pair<char, long> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    std::string digits = text;
    long unit = 1;
    for (const auto &[suffix, factor] : kUnits) {
        if (!text.empty() && text.back() == suffix) {
            digits = text.substr(0, text.size() - 1);
            unit = factor;
        }
    }
    long n = 0;
    if (!parseLong(digits, 1, std::numeric_limits<long>::max() / kUnits[3].second, n))
        return false;
    seconds = n * unit;
    return true;
}

// Options of the web view, for collect and serve alike; false when arg is none of them
// (error empty) or its value is wrong (error set).
bool parseWebOption(const std::string &arg, ArgReader &reader, Options &o, std::string &error)
{
    std::string value;
    if (arg == "--http-token-file")
        return reader.takeValue(arg, o.httpTokenFile, error);
    if (arg == "--expect-every") {
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseDuration(value, o.expectEverySeconds)) {
            error = "--expect-every: \"" + value + "\" is not a duration (90s, 15m, 6h, 2d)";
            return false;
        }
        return true;
    }
    return false;
}

bool parseServeOption(const std::string &arg, ArgReader &reader, Options &o, std::string &error)
{
    std::string value;
    if (arg == "--db")
        return reader.takeValue(arg, o.dbPath, error);
    if (arg == "--http")
        return reader.takeValue(arg, value, error) &&
               parseHttpAddress(value, o.httpHost, o.httpPort, error);
    if (parseWebOption(arg, reader, o, error) || !error.empty())
        return error.empty();
    error = "unknown option for serve: " + arg;
    return false;
}

// --db, -o/--output and --din, which export and plot share. True when `arg` was one of
// them and was taken; false with `error` set when its value is wrong, or with `error` empty
// when `arg` is none of them.
bool parseStoreReadOption(const std::string &arg, ArgReader &reader, Options &o,
                          std::string &error)
{
    if (arg == "--db")
        return reader.takeValue(arg, o.dbPath, error);
    if (arg == "-o" || arg == "--output")
        return reader.takeValue(arg, o.output, error);
    if (arg == "--din") {
        if (!reader.takeValue(arg, o.din, error))
            return false;
        if (!isValidDin(o.din)) {
            error = "malformed DIN \"" + o.din + "\" (expected NNN-NNN-NNN)";
            return false;
        }
        return true;
    }
    return false;
}

bool parseExportOption(const std::string &arg, ArgReader &reader, Options &o, std::string &error)
{
    std::string value;
    if (parseStoreReadOption(arg, reader, o, error) || !error.empty())
        return error.empty();
    if (arg == "--from" || arg == "--to")
        return reader.takeValue(arg, value, error) &&
               parseTimeBound(arg, value, arg == "--from" ? o.from : o.to, error);
    if (arg == "--format") {
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseFormat(value, o.format)) {
            error = "--format: \"" + value + "\" is not csv, jsonl or hdf5";
            return false;
        }
        return true;
    }
    error = "unknown option for export: " + arg;
    return false;
}

bool parsePlotOption(const std::string &arg, ArgReader &reader, Options &o, std::string &error)
{
    std::string value;
    if (parseStoreReadOption(arg, reader, o, error) || !error.empty())
        return error.empty();
    if (arg == "--index") {
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseLong(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                       o.index) ||
            o.index == 0) {
            error = "--index: \"" + value + "\" is not a nonzero integer";
            return false;
        }
        return true;
    }
    error = "unknown option for plot: " + arg;
    return false;
}

bool parseCollectOption(const std::string &arg, ArgReader &reader, Options &o, std::string &error)
{
    std::string value;
    if (arg == "-v" || arg == "--verbose" || arg == "-vv")
        o.given.insert("verbose");
    else if (arg.rfind("--", 0) == 0)
        o.given.insert(arg.substr(2, arg.find('=') - 2));
    if (arg == "--verbose=0" || arg == "--verbose=1" || arg == "--verbose=2") {
        o.verbosity = arg.back() - '0'; // the configuration file's "verbose" key
        return true;
    }
    if (arg.rfind("--verbose=", 0) == 0) {
        error = "\"" + arg.substr(10) + "\" is not 0, 1 or 2";
        return false;
    }
    if (arg == "-v" || arg == "--verbose") {
        o.verbosity = std::min(o.verbosity + 1, kMaxVerbosity);
        return true;
    }
    if (arg == "-vv") {
        o.verbosity = kMaxVerbosity;
        return true;
    }
    if (arg == "--hold" || arg == "--no-sleep") {
        const FinalStep wanted = arg == "--hold" ? FinalStep::Hold : FinalStep::Exit;
        if (o.finalStep != FinalStep::Sleep && o.finalStep != wanted) {
            error = "--hold and --no-sleep exclude each other";
            return false;
        }
        o.finalStep = wanted;
        return true;
    }
    if (arg == "--no-status") {
        o.statusLine = false;
        return true;
    }
    if (arg == "--tcp") {
        long port = 0;
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseLong(value, 1, kMaxPort, port)) {
            error = "--tcp: \"" + value + "\" is not a port number from 1 to 65535";
            return false;
        }
        o.tcpPorts.push_back(static_cast<uint16_t>(port));
        return true;
    }
    if (arg == "--listen") {
        ListenAddress address;
        if (!reader.takeValue(arg, value, error) || !parseListen(value, address, error))
            return false;
        o.listen.push_back(address);
        return true;
    }
    if (arg == "--config")
        return reader.takeValue(arg, o.configFile, error);
    if (arg == "--log-file")
        return reader.takeValue(arg, o.logFile, error);
    if (arg == "--log-format") {
        if (!reader.takeValue(arg, value, error))
            return false;
        if (value != "text" && value != "json") {
            error = "--log-format: \"" + value + "\" is not text or json";
            return false;
        }
        o.logFormat = value == "json" ? LogFormat::Json : LogFormat::Text;
        return true;
    }
    if (arg == "--hdf5")
        return reader.takeValue(arg, o.hdf5Path, error);
    if (arg == "--serial") {
        if (!reader.takeValue(arg, value, error))
            return false;
        if (value.empty()) {
            error = "--serial needs a device path or auto";
            return false;
        }
        o.serialPorts.push_back(value);
        return true;
    }
    if (arg == "--accept") {
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseDinList(value, o.accept, error)) {
            error = "--accept: " + error;
            return false;
        }
        return true;
    }
    if (arg == "--params")
        return reader.takeValue(arg, o.paramsFile, error);
    if (arg == "--db")
        return reader.takeValue(arg, o.dbPath, error);
    if (arg == "--csv")
        return reader.takeValue(arg, o.csvPath, error);
    if (arg == "--jsonl")
        return reader.takeValue(arg, o.jsonlPath, error);
    if (arg == "--samples-from") {
        error = "--samples-from is gone: the samples stored are those that arrived, as the "
                "library counts them; drop the option";
        return false;
    }
    if (arg == "--exit-when-idle") {
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseSeconds(value, o.exitWhenIdleSeconds)) {
            error = "--exit-when-idle: \"" + value + "\" is not a positive number of seconds";
            return false;
        }
        return true;
    }
    if (arg == "--max-devices") {
        long n = 0;
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseLong(value, 1, std::numeric_limits<int>::max(), n)) {
            error = "--max-devices: \"" + value + "\" is not a positive integer";
            return false;
        }
        o.maxDevices = static_cast<int>(n);
        return true;
    }
    if (arg == "--http") {
        if (!reader.takeValue(arg, value, error))
            return false;
        return parseHttpAddress(value, o.httpHost, o.httpPort, error);
    }
    if (arg == "--max-connections") {
        long n = 0;
        if (!reader.takeValue(arg, value, error))
            return false;
        if (!parseLong(value, 1, kMaxMaxConnections, n)) {
            error = "--max-connections: \"" + value + "\" is not a number from 1 to " +
                    std::to_string(kMaxMaxConnections);
            return false;
        }
        o.maxConnections = static_cast<int>(n);
        return true;
    }
    if (parseWebOption(arg, reader, o, error) || !error.empty())
        return error.empty();
    error = "unknown option: " + arg;
    return false;
}

} // namespace

std::string ListenAddress::text() const
{
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool parseCollectArgs(const std::vector<std::string> &args, Options &o, std::string &error)
{
    ArgReader reader(args);
    while (!reader.done())
        if (!parseCollectOption(reader.next(), reader, o, error))
            return false;
    return true;
}

void applyGivenOptions(const Options &from, Options &to)
{
    for (const std::string &key : from.given) {
        if (key == "tcp")
            to.tcpPorts = from.tcpPorts;
        else if (key == "listen")
            to.listen = from.listen;
        else if (key == "serial")
            to.serialPorts = from.serialPorts;
        else if (key == "accept")
            to.accept = from.accept;
        else if (key == "params")
            to.paramsFile = from.paramsFile;
        else if (key == "hold" || key == "no-sleep")
            to.finalStep = from.finalStep;
        else if (key == "db")
            to.dbPath = from.dbPath;
        else if (key == "csv")
            to.csvPath = from.csvPath;
        else if (key == "jsonl")
            to.jsonlPath = from.jsonlPath;
        else if (key == "hdf5")
            to.hdf5Path = from.hdf5Path;
        else if (key == "exit-when-idle")
            to.exitWhenIdleSeconds = from.exitWhenIdleSeconds;
        else if (key == "max-devices")
            to.maxDevices = from.maxDevices;
        else if (key == "max-connections")
            to.maxConnections = from.maxConnections;
        else if (key == "verbose")
            to.verbosity = from.verbosity;
        else if (key == "no-status")
            to.statusLine = from.statusLine;
        else if (key == "log-file")
            to.logFile = from.logFile;
        else if (key == "log-format")
            to.logFormat = from.logFormat;
        else if (key == "http") {
            to.httpHost = from.httpHost;
            to.httpPort = from.httpPort;
        } else if (key == "http-token-file")
            to.httpTokenFile = from.httpTokenFile;
        else if (key == "expect-every")
            to.expectEverySeconds = from.expectEverySeconds;
        to.given.insert(key);
    }
}

bool parseOptions(const std::vector<std::string> &args, Options &options, std::string &error)
{
    Options o;
    ArgReader reader(args);
    if (!reader.done() && args.front() == "plot") {
        o.mode = Mode::Plot;
        reader.next();
    } else if (!reader.done() && args.front() == "serve") {
        o.mode = Mode::Serve;
        reader.next();
    } else if (!reader.done() && args.front() == "export") {
        o.mode = Mode::Export;
        reader.next();
    }
    while (!reader.done()) {
        const std::string &arg = reader.next();
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            options = Options{};
            options.mode = arg == "--version" ? Mode::Version : Mode::Help;
            return true;
        }
        bool ok = false;
        if (o.mode == Mode::Plot)
            ok = parsePlotOption(arg, reader, o, error);
        else if (o.mode == Mode::Serve)
            ok = parseServeOption(arg, reader, o, error);
        else if (o.mode == Mode::Export)
            ok = parseExportOption(arg, reader, o, error);
        else
            ok = parseCollectOption(arg, reader, o, error);
        if (!ok)
            return false;
    }
    if (o.mode == Mode::Plot && (o.din.empty() || o.output.empty())) {
        error = "plot needs --din DIN and -o FILE.svg";
        return false;
    }
    if (o.mode == Mode::Serve && o.httpHost.empty()) {
        error = "serve needs --http ADDR:PORT (127.0.0.1:8080 for this machine only)";
        return false;
    }
    if (o.mode != Mode::Serve && o.httpHost.empty() &&
        (!o.httpTokenFile.empty() || o.expectEverySeconds > 0)) {
        error = "--http-token-file and --expect-every belong to the web view: give --http too";
        return false;
    }
    if (o.mode == Mode::Export && o.output.empty()) {
        error = "export needs -o FILE (and --format csv|jsonl|hdf5 unless FILE ends so)";
        return false;
    }
    if (o.mode == Mode::Export && !o.from.empty() && !o.to.empty() && o.to <= o.from) {
        error = "--to must be later than --from";
        return false;
    }
    options = o;
    return true;
}

bool checkCollectOptions(const Options &o, std::string &error)
{
    if (o.tcpPorts.empty() && o.listen.empty() && o.serialPorts.empty()) {
        error = "no channel: give --tcp PORT, --listen ADDR:PORT or --serial PATH|auto";
        return false;
    }
    return true;
}

std::string usageText()
{
    return R"(lumo-collect: collect the measurements of data loggers into SQLite or PostgreSQL.

Usage:
  lumo-collect (--tcp PORT | --listen ADDR:PORT | --serial PATH|auto)... [options]
  lumo-collect --config FILE [options]
  lumo-collect plot --db FILE|URL --din DIN [--index N] -o FILE.svg
  lumo-collect serve --db FILE|URL --http ADDR:PORT [web view options]
  lumo-collect export --db FILE|URL [--din DIN] [--from T] [--to T]
                      [--format csv|jsonl|hdf5] -o FILE
  lumo-collect --version

Each device that connects is accepted (or refused, see --accept), synchronised when
--params is given, asked for every stored measurement, and then sent to sleep.

Channels (several may be given):
  --tcp PORT             listen for devices on this TCP port (all IPv4 addresses)
  --listen ADDR:PORT     listen on one address: 127.0.0.1:5000, 0.0.0.0:5000,
                         [::1]:5000, [::]:5000 (IPv6 only)
  --max-connections N    devices served at once on each TCP channel (256); further ones
                         wait until a connection ends; 1: one at a time
  --serial PATH|auto     a USB serial port, or auto: find the device by its serial number

Devices:
  --accept DIN[,DIN...]  only these devices (NNN-NNN-NNN); others are refused and logged
  --params FILE.json     write these parameters (and the clock) when the device's CRC
                         differs from the file's crc16
  --hold                 after the transfer keep devices online until Ctrl-C
  --no-sleep             after the transfer let devices go without sending them to sleep

Output:
  --db FILE              SQLite database (default lumo.db); a second run appends
  --db postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME
                         a PostgreSQL database shared by several collectors: each
                         device is served by one collector at a time (a per-DIN lease);
                         give the password in PGPASSWORD or ~/.pgpass, not here
  --csv FILE             at the end of the run, export its measurements as CSV
  --jsonl FILE           ... as JSON lines
  --hdf5 FILE            ... as HDF5 (one dataset per measurement)

Ending a run (otherwise Ctrl-C or SIGTERM; what arrived is always kept; a second one
forces the end at once, as does a stop that takes 20 s):
  --exit-when-idle SECS  stop after SECS without news from a device (handshake,
                         measurement, sync, end of a transfer; keep-alives do not count)
  --max-devices N        stop once N devices have finished (slept or let go)

Operators:
  --http ADDR:PORT       serve GET /healthz (200 ok, or 503 and the reason while storage
                         is down, device leases cannot be taken or the collector drains)
                         for a load balancer's checks; :PORT listens on every IPv4
                         address, port 0 takes a free one (said at start)
  SIGUSR1                drain: take no new devices, let the sessions under way end,
                         then exit

Service:
  --config FILE          options from a TOML file (keys: the option names without
                         dashes); the command line wins over it
  --log-file FILE        log lines into FILE instead of stderr; SIGHUP reopens it
  --log-format text|json each line with its UTC time and level, as text or JSON
  -v, -vv                show the library's log (info; -vv adds buffer traces)
  --no-status            no live status line (it is shown only on a terminal anyway)
  --version              versions of lumo-collect, the library and the schema
  -h, --help             this text

Web view (collect and serve; serve shows a store without collecting):
  --http-token-file FILE every request but /healthz must carry the token on the file's
                         first line (Authorization: Bearer TOKEN, or the browser's
                         password prompt with any user name)
  --expect-every DURATION  a device is overdue when its last contact is older than
                         this (90s, 15m, 6h, 2d); without it no device is overdue

Plot:
  --din DIN              the device
  --index N              its N-th stored measurement; negative counts back (default -1)
  -o FILE.svg            where to write the picture

Export (written under a temporary name, then renamed: never half a file):
  --din DIN              only this device
  --from T, --to T       device time (measured_at) from T (inclusive) to T (exclusive):
                         yyyy-MM-dd[ HH:mm[:ss]], no zone (device time has none)
  --format F             csv, jsonl or hdf5 (else from the name: .csv .jsonl .h5 .hdf5)
  -o FILE                the file, replaced; an empty range gives an empty valid file

Times of this computer are stored and printed in UTC (2026-12-08T06:18:04.242Z); a store
of an earlier version (local times) is upgraded when a collector opens it, read with
this computer's zone rules. measured_at is device time, as the device reports it.

A measurement that cannot be stored is refused (the device keeps it) and no transfer is
asked for until a probe write every 5 s succeeds. A measurement the database already
holds (same DIN, time, typeset, samples) is counted as a repeat and not stored again.

Exit status: 0 done; 1 a measurement or sync could not be stored, a sync or transfer
failed (before the run was stopped), a run's export failed, a forced stop, or the plot
failed; 2 bad options or input files (also: a configuration file with an unknown key,
a wrong type or bad TOML; plot or export -o naming a database; a database URL that does
not parse); 3 TCP port that cannot be listened on (in use, not permitted), serial device
missing or not a terminal, database missing, read-only, not writable, locked or of a
newer schema version, PostgreSQL unreachable, password wrong, database or user missing,
log file or export target that cannot be written.

Examples:
  lumo-collect --tcp 5000
  lumo-collect --tcp 5000 --tcp 5001 --accept 000-001-234,000-001-235 --db site.db
  lumo-collect --listen [::]:5000 --listen 0.0.0.0:5000 --max-connections 4000
  lumo-collect --serial /dev/ttyUSB0 --params field.json --csv last-run.csv
  lumo-collect --serial auto --hold -v
  lumo-collect --config /etc/lumo-collect/lumo-collect.toml
  lumo-collect plot --db lumo.db --din 000-001-234 -o last.svg
  lumo-collect export --db lumo.db --din 000-001-234 --from 2024-05-01 -o may.h5
  lumo-collect --tcp 5000 --db postgresql://lumo@db.example:5432/lumo
)";
}

} // namespace lumo_collect
