echo -off
fs0:
echo E2E-STEP load-standin
load standin.efi
echo E2E-STEP load-emu
load hsti_emu.efi
echo E2E-STEP dh
dh -p AdapterInfo -v
echo E2E-STEP load-producer
load producer.efi
echo E2E-STEP load-emu-again
load hsti_emu.efi
echo E2E-STEP dump
hstidump.efi
echo E2E-STEP view
hstiview.efi -t 1 -o view1.bin
echo E2E-STATUS %lasterror%
echo E2E-STEP done
reset -s
