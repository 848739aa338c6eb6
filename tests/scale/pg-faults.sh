#!/usr/bin/env bash
# lumo-collect against a real PostgreSQL server (started here, in a temporary folder):
#  1. every way the --db URL can fail has its own message and exit status, and no
#     message shows the password;
#  2. a DIN whose lease another collector holds (a row written here with psql) is let go
#     without a transfer, and served once that lease has run out; a lease taken over in
#     the middle of a transfer stops the storing at once;
#  3. the server stops in the middle of a transfer: the measurement that cannot be stored
#     is refused (it stays on the device) and named in the summary; once the server is
#     back the device's next call stores the rest, each measurement once;
#  4. plot and the Python Store read the PostgreSQL store; the samples match the JSONL
#     export sample for sample.
# Usage: pg-faults.sh LUMO_COLLECT LUMO_SIM. Exit 77 when PostgreSQL or HAProxy is missing.
set -uo pipefail

collect="$1"
sim="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../../scripts/lib/scale-env.sh
source "$here/scripts/lib/scale-env.sh"
scale_test_begin

# 1. NAME STATUS EXPECTED-TEXT URL [env assignments...]
closed_port="$(scale_free_port)"
bad_urls=(
  "unparsable|2|does not parse|postgresql://lumo:sekrit@[::1/lumo"
  "bad port|2|port \"x5\" is not a number|postgresql://lumo@127.0.0.1:x5/lumo"
  "bad escape in the password|2|invalid percent-encoded token: \"***\"|postgresql://lumo:sekrit%zz@127.0.0.1/lumo"
  "nobody listens|3|cannot reach PostgreSQL at lumo@127.0.0.1:$closed_port/lumo|postgresql://lumo@127.0.0.1:$closed_port/lumo"
  "wrong password|3|refused the password of user lumo (wrong password, or no such user|postgresql://lumo:sekrit@127.0.0.1:$PG_PORT/lumo"
  "no password|3|wants a password for user lumo|$PG_URL|PGPASSWORD="
  "missing database|3|database nosuchdb does not exist|postgresql://lumo@127.0.0.1:$PG_PORT/nosuchdb"
)
for case in "${bad_urls[@]}"; do
  IFS='|' read -r name status text url env <<<"$case"
  out="$(env ${env:+"$env"} PGPASSFILE=/nonexistent "$collect" --tcp "$(scale_free_port)" --db "$url" --no-status 2>&1)"
  got=$?
  [ "$got" -eq "$status" ] || fail "$name: status $got, expected $status ($out)"
  grep -qF -- "$text" <<<"$out" || fail "$name: '$out' does not say '$text'"
  ! grep -q sekrit <<<"$out" || fail "$name: the message shows the password: $out"
  if [[ "$url" == *:sekrit* ]] && ! grep -q "warning.*the password given in the --db URL .*PGPASSWORD" <<<"$out"; then
    fail "$name: no warning about the password on the command line"
  fi
done
# The same password from the configuration file: refused alike, but never on the command line.
printf 'db = "postgresql://lumo:sekrit@127.0.0.1:%s/lumo"\n' "$PG_PORT" >"$SCALE_DIR/pw.toml"
out="$(PGPASSFILE=/nonexistent "$collect" --tcp "$(scale_free_port)" --config "$SCALE_DIR/pw.toml" --no-status 2>&1)"
got=$?
[ "$got" -eq 3 ] && grep -qF "refused the password of user lumo" <<<"$out" ||
  fail "password from the configuration file: status $got ($out)"
! grep -q "the password given in the --db URL" <<<"$out" || fail "warned about a password from the configuration file: $out"

port="$(scale_free_port)"
"$collect" --tcp "$port" --db "$PG_URL" --no-status --jsonl "$SCALE_DIR/run.jsonl" >"$SCALE_DIR/collector.log" 2>&1 &
collector=$!
SCALE_PIDS+=("$collector")
scale_wait_port "$port" "$collector" || exit 1

count_of() { scale_psql -c "SELECT count(*) FROM measurements WHERE din = '$1'"; }
play() { # DIN REPORT [options...]: one session of one device with 3 measurements
  local din="$1" report="$2"
  shift 2
  "$sim" --tcp "127.0.0.1:$port" --din "$din" --measurements 3 --report "$report" "$@" >/dev/null 2>&1
}

# 2. DIN 123-456-001 leased by another collector (a row of its own, valid for 5 min).
scale_psql -c "INSERT INTO device_leases VALUES ('123-456-001', 'elsewhere:1:0', 7, now() + interval '5 min')"
play 123456001 "$SCALE_DIR/locked.json"
[ $? -eq 3 ] || fail "leased DIN: the simulator should end with its measurements kept (3)"
[ "$(count_of 123-456-001)" -eq 0 ] || fail "leased DIN: measurements were transferred"
grep -q "123-456-001: another collector serves this device; let go without a transfer (EXIT)" \
  "$SCALE_DIR/collector.log" || fail "leased DIN: the collector did not say it let the device go"
# Run out: taken over, under the next epoch.
scale_psql -c "UPDATE device_leases SET expires_at = now() - interval '1 s' WHERE din = '123-456-001'"
play 123456001 "$SCALE_DIR/unlocked.json" || fail "unlocked DIN: the simulator failed"
[ "$(count_of 123-456-001)" -eq 3 ] || fail "unlocked DIN: $(count_of 123-456-001) of 3 stored"

# 2b. Another collector takes the lease over while this one stores the device's first
#     measurement: a trigger of the test's own does it inside that very transaction, so
#     the next store (a moment later, long before the next renewal) meets the new epoch in
#     its own transaction. Nothing more of the device may be stored.
scale_psql <<'SQL' >/dev/null
CREATE FUNCTION take_lease_over() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE device_leases SET holder = 'elsewhere:2:0', epoch = epoch + 1,
    expires_at = now() + interval '5 min' WHERE din = NEW.din AND holder <> 'elsewhere:2:0';
  RETURN NULL;
END $$;
CREATE TRIGGER take_lease_over AFTER INSERT ON measurements FOR EACH ROW
  WHEN (NEW.din = '123-456-007') EXECUTE FUNCTION take_lease_over();
SQL
play 123456007 "$SCALE_DIR/taken.json"
[ $? -eq 3 ] || fail "lease taken over: the simulator should end with measurements kept (3)"
[ "$(count_of 123-456-007)" -eq 1 ] ||
  fail "lease taken over: $(count_of 123-456-007) stored, only the one stored with the takeover expected"
grep -q "123-456-007: this collector's lease on the device is lost" "$SCALE_DIR/collector.log" ||
  fail "lease taken over: the collector did not say it lost the lease"
grep -q "STORAGE FAILED" "$SCALE_DIR/collector.log" && fail "lease taken over: counted as a storage failure"
scale_psql -c "DROP TRIGGER take_lease_over ON measurements" \
  -c "DROP FUNCTION take_lease_over()" -c "DELETE FROM device_leases WHERE din = '123-456-007'" >/dev/null

# 3. The server stops after the first measurement of a slow transfer (each answer frame
#    400 ms late).
play 123456002 "$SCALE_DIR/cut.json" --delay 400 &
cut=$!
SCALE_PIDS+=("$cut")
scale_wait_stored 123-456-002
scale_pg_stop
wait "$cut"
[ $? -eq 3 ] || fail "server lost: the simulator should end with measurements kept (3)"
handed="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["measurementsHandedOver"])' "$SCALE_DIR/cut.json")"
scale_pg_run || exit 1
for ((i = 0; i < 300; i++)); do
  grep -q "storage works again" "$SCALE_DIR/collector.log" && break
  sleep 0.1
done
grep -q "storage works again" "$SCALE_DIR/collector.log" || fail "server back: the collector never said so"
play 123456002 "$SCALE_DIR/again.json" || fail "server back: the simulator failed"
[ "$(count_of 123-456-002)" -eq 3 ] || fail "server back: $(count_of 123-456-002) of 3 stored"
repeats="$(grep -c 'lumo-collect: 123-456-002: .* repeats stored measurement' "$SCALE_DIR/collector.log")"
[ "$repeats" -eq "$handed" ] || fail "server back: $repeats repeat(s), $handed measurement(s) were handed over before"
scale_stop_pid "$collector"
wait "$collector"
[ $? -eq 1 ] || fail "a run that refused a measurement must end with status 1"
grep -q "lumo-collect: not stored: 123-456-002 measurement of .* (refused, left on the device)" \
  "$SCALE_DIR/collector.log" || fail "the summary does not name the refused measurement"

# 4. plot and the Python Store read the store; samples as exported.
out="$("$collect" plot --db "$PG_URL" --din 123-456-002 --index 1 -o "$SCALE_DIR/m.svg" 2>&1)" ||
  fail "plot from PostgreSQL: $out"
grep -q "800 samples" <<<"$out" || fail "plot from PostgreSQL: $out"
# The Python of the build's lumo module (LUMO_PYTHON, PYTHONPATH), when there is one.
py="${LUMO_PYTHON:-}"
if [ -z "$py" ]; then
  echo "no Python module in this build: the Python Store's PostgreSQL source is not tested"
elif ! "$py" -c 'import psycopg2' 2>/dev/null; then
  echo "python3-psycopg2 missing: the Python Store's PostgreSQL source is not tested"
else
  "$py" - "$PG_URL" "$SCALE_DIR/run.jsonl" <<'PY' || fail "Python Store on PostgreSQL"
import json, sys
from lumo.store import Store
exported = {(m["din"], m["measured_at"]): m["samples"] for m in map(json.loads, open(sys.argv[2]))
            if m["type"] == "measurement" and m["din"] != "123-456-007"}
with Store(sys.argv[1]) as store:
    stored = [m for m in store.measurements() if m.din != "123-456-007"]
    assert len(stored) == 6 == len(exported), (len(stored), len(exported))
    for m in stored:
        assert list(store.samples(m)) == exported[(m.din, m.measured_at)], m
    assert store.schema_version == 3
try:
    Store(sys.argv[1].replace("lumo@", "lumo:sekrit%zz@"))
    raise AssertionError("a malformed URL was taken")
except (ConnectionError, ValueError) as error:
    assert "sekrit" not in str(error), error
PY
  # A column name that would run SQL if it were put into a statement unquoted.
  scale_psql -c 'ALTER TABLE measurements ADD COLUMN "din"", pg_sleep(3) AS ""z" integer' >/dev/null
  "$py" - "$PG_URL" <<'PY' || fail "Python Store with a hostile column name"
import sys, time
from lumo.store import Store
with Store(sys.argv[1]) as store:
    t = time.monotonic()
    stored = [m for m in store.measurements() if m.din != "123-456-007"]
    assert time.monotonic() - t < 2, "the column name ran as SQL"
    assert all('din", pg_sleep(3) AS "z' in m.extra for m in stored), stored[0]
PY
fi

scale_test_end pg-faults
