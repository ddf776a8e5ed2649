echo -off
fs0:
echo E2E-STEP selftest
selftest.efi
echo E2E-STEP done
reset -s
