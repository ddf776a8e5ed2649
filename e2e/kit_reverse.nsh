echo -off
fs0:
echo E2E-STEP load-standin
load standin.efi
echo E2E-STEP load-first
load platform_driver.efi
echo E2E-STEP load-second
load hsti_emu_print.efi
echo E2E-STEP dump
hstidump.efi
echo E2E-STEP done
reset -s
