echo -off
fs0:
echo E2E-STEP view-none
hstiview.efi
echo E2E-STATUS %lasterror%
echo E2E-STEP add
bcfg driver add 0 fs0:\standin.efi "e2e platform stand-in"
bcfg driver add 1 fs0:\hsti_emu.efi "e2e HSTI driver"
echo E2E-STEP list
bcfg driver dump
echo E2E-STEP done
reset -s
