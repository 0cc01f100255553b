#!/usr/bin/env bash
# A TLS scan of sockdispatch-http --tls-cert by testssl (Debian's testssl.sh
# package: apt-get install testssl.sh) on loopback, with a throw-away
# certificate made here. Writes the section "TLS scan" of bench/RESULTS.md:
# the findings by severity, and each one of high or critical severity apart
# from those about the certificate (cert_*, which a self-signed test
# certificate cannot pass). Exits 1 if there is any such finding.
#
#   bench/testssl.sh
set -euo pipefail

source "$(dirname "$0")/lib.sh"
build=$root/build/bench-https
results=$bench/RESULTS.md
for tool in cmake ninja openssl python3; do
  command -v "$tool" >/dev/null || { echo "testssl.sh: $tool is missing" >&2; exit 1; }
done
scanner=$(command -v testssl || command -v testssl.sh || true)
[[ -n $scanner ]] || { echo "testssl.sh: testssl is missing (apt-get install testssl.sh)" >&2; exit 1; }

say "building sockdispatch-http (release, TLS) in ${build#"$root"/}"
release_build "$build" -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_TLS=ON -- sockdispatch-http

scratch=$(mktemp -d)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
"$build/examples/sockdispatch-http" --port 0 --tls-cert "$scratch/cert.pem" --tls-key "$scratch/key.pem" \
  >"$scratch/server.out" 2>"$scratch/server.err" &
server=$!
track "$server"
port=$(listening_port "$scratch/server.out")

say "testssl against 127.0.0.1:$port"
# Loopback only: no DNS look-ups (and no --phone-out: no revocation checks over the network).
"$scanner" --quiet --color 0 --warnings off --nodns none --jsonfile "$scratch/scan.json" \
  "127.0.0.1:$port" >"$scratch/scan.txt" 2>&1 || true
stop "$server"
[[ -s $scratch/scan.json ]] || { cat "$scratch/scan.txt" >&2; echo "testssl.sh: no result" >&2; exit 1; }

say "writing the section \"TLS scan\" of ${results#"$root"/}"
python3 - "$scratch/scan.json" "$results" "$("$scanner" --version 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | sed -n 's/.*testssl *\([0-9][0-9.]*\) from.*/\1/p' | head -1)" \
  "$(openssl version | awk '{print $2}')" <<'PY'
import json, sys
sys.path.insert(0, __import__("os").path.dirname(sys.argv[2]))
import benchlib
scan, results, version, ossl = sys.argv[1:5]
findings = json.load(open(scan))
if isinstance(findings, dict):
    findings = findings.get("scanResult", findings)
order = ["CRITICAL", "HIGH", "MEDIUM", "LOW", "WARN", "INFO", "OK"]
count = {s: 0 for s in order}
serious, notable = [], []
for f in findings:
    sev = f.get("severity", "")
    if sev in count:
        count[sev] += 1
    about_cert = f.get("id", "").startswith("cert")
    if sev in ("CRITICAL", "HIGH", "MEDIUM", "LOW"):
        (serious if sev in ("CRITICAL", "HIGH") and not about_cert else notable).append(f)
md = ["## TLS scan", "",
      f"`bench/testssl.sh`: testssl {version or '?'} (OpenSSL {ossl} on this machine) against "
      "`sockdispatch-http --tls-cert` on loopback, with a self-signed EC P-256 test certificate made for the run.",
      "", "| severity | findings |", "| --- | --- |"]
md += [f"| {s} | {count[s]} |" for s in order]
md += ["", f"High or critical findings apart from the test certificate's own (cert_*): **{len(serious)}**.", ""]
for f in serious:
    md.append(f"- {f['severity']} `{f['id']}`: {f.get('finding', '')}")
if notable:
    md += ["Low to high findings that remain (the certificate's, and lesser ones):", ""]
    md += [f"- {f['severity']} `{f['id']}`: {f.get('finding', '')}" for f in notable]
shown = [f for f in findings if f.get("id") in ("cipher_order", "cipherorder_TLSv1_2", "cipherorder_TLSv1_3", "HSTS_time")]
if shown:
    md += ["", "What the scan saw of the cipher order and HSTS:", ""]
    md += [f"- {f['severity']} `{f['id']}`: {f.get('finding', '')}" for f in shown]
md.append("")
benchlib.splice(results, md, before_goals=False)
print("\n".join(md))
sys.exit(1 if serious else 0)
PY
