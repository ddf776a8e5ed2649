echo -off
fs0:
echo E2E-STEP dump
hstidump.efi
echo E2E-STEP view
hstiview.efi
echo E2E-STATUS %lasterror%
echo E2E-STEP done
reset -s
