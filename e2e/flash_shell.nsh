echo -off
echo E2E-STEP shell
reset -s
