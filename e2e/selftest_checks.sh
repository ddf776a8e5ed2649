# The selftest boot's checks (sourced by e2e/run.sh): the application's own
# CHECK lines, its end line, and the two writes only QEMU's trace shows.
selftest_checks() {
  local console=$out/selftest/console.txt line name result detail codes
  boot_checks selftest exited
  while read -r line; do
    read -r _ name result detail <<<"$line"
    check "selftest.$name" "$([[ $result == PASS ]] && echo 1 || echo 0)" "$detail"
  done < <(grep '^CHECK ' "$console")
  line=$(grep -m1 '^selftest: end' "$console")
  check selftest.end "$([[ $line == *", 0 failed" ]] && echo 1 || echo 0)" "${line:-no end line}"
  codes=$(python3 e2e/trace.py ports "$out/selftest/trace.log")
  check selftest.out16 "$(grep -qx 'port 0xe0 size 2 value 0x5e1f' <<<"$codes" && echo 1 || echo 0)" \
    "one 16-bit write of 0x5e1f to port 0xe0 in the trace"
  check selftest.out32ex "$(grep -qx 'port 0x80 size 4 value 0x5e1f7e57' <<<"$codes" && echo 1 || echo 0)" \
    "the OUT with EBX wrote 0x5e1f7e57 to port 0x80"
}
