echo -off
fs0:
echo E2E-STEP load-standin
load standin.efi
echo E2E-STEP inject
failstart.efi
echo E2E-STEP load-emu
load hsti_emu.efi
echo E2E-STEP dump
hstidump.efi
echo E2E-STEP done
reset -s
