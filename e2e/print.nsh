echo -off
fs0:
echo E2E-STEP load-standin
load standin.efi
echo E2E-STEP load-emu
load hsti_emu_print.efi
echo E2E-STEP dump
hstidump.efi
echo E2E-STEP view
hstiview.efi
echo E2E-STATUS %lasterror%
echo E2E-STEP done
reset -s
