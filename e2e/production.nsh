echo -off
fs0:
echo E2E-STEP load-production
load hsti.efi
echo E2E-STEP done
reset -s
