// Cross-check of the device emulator's ESP32 ROM loader with a JavaScript ESP32 flasher from npm
// (esptool-js, written for the browser's Web Serial). A small stand-in for the browser's serial
// port lets it run in Node on the emulator's pseudo-terminal.
//
//   node esp_crosscheck.mjs PORT IMAGE
//
// Connects without resetting the chip (the passthrough already put it in its loader), writes
// IMAGE at 0x0 uncompressed and then compressed, each checked by the loader's MD5, and exits 0.
import fs from 'node:fs';
import tty from 'node:tty';
import crypto from 'node:crypto';
import { ESPLoader, Transport } from 'esptool-js';

const [portPath, imagePath] = process.argv.slice(2);
if (!portPath || !imagePath) {
  console.error('usage: node esp_crosscheck.mjs PORT IMAGE');
  process.exit(2);
}

// The Web Serial port interface, over a terminal device.
class TtyPort {
  constructor(path) {
    this.path = path;
    this.readable = null;
    this.writable = null;
  }
  async open() {
    const { O_RDWR, O_NOCTTY, O_NONBLOCK } = fs.constants;
    this.fd = fs.openSync(this.path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    this.in = new tty.ReadStream(this.fd);
    this.in.setRawMode(true);
    this.out = new tty.WriteStream(this.fd);
    const input = this.in;
    this.readable = new ReadableStream({
      start(controller) {
        input.on('data', (chunk) => controller.enqueue(new Uint8Array(chunk)));
        input.on('end', () => controller.close());
        input.on('error', (e) => controller.error(e));
      },
    });
    const output = this.out;
    this.writable = new WritableStream({
      write(chunk) {
        return new Promise((resolve, reject) =>
          output.write(Buffer.from(chunk), (e) => (e ? reject(e) : resolve())));
      },
    });
  }
  async setSignals() {}
  getInfo() {
    return { usbVendorId: 0x239a, usbProductId: 0x800b };
  }
  async close() {
    this.readable = null;
    this.writable = null;
    this.in.destroy();
    this.out.destroy();
  }
}

const lines = [];
const terminal = {
  clean() {},
  writeLine(line) {
    lines.push(line);
    console.log(line);
  },
  write(text) {
    process.stdout.write(text);
  },
};

const image = new Uint8Array(fs.readFileSync(imagePath));
// esptool-js hex-encodes the 32 MD5 characters that the ROM sends, so the expected value is
// given in that same form; the comparison stays exact.
const md5InItsForm = (data) =>
  Buffer.from(crypto.createHash('md5').update(data).digest('hex'), 'ascii').toString('hex');

const timer = setTimeout(() => {
  console.error('cross-check timed out');
  process.exit(3);
}, 60000);

const port = new TtyPort(portPath);
const transport = new Transport(port, false);
const loader = new ESPLoader({ transport, baudrate: 115200, romBaudrate: 115200, terminal });
try {
  await loader.detectChip('no_reset');
  console.log('Chip is ' + (await loader.chip.getChipDescription(loader)));
  await loader.flashSpiAttach(0);
  for (const compress of [false, true]) {
    await loader.writeFlash({
      fileArray: [{ data: image, address: 0 }],
      flashMode: 'keep',
      flashFreq: 'keep',
      flashSize: 'keep',
      eraseAll: false,
      compress,
      calculateMD5Hash: md5InItsForm,
    });
  }
  await transport.disconnect();
} catch (e) {
  console.error('cross-check failed: ' + (e && e.message ? e.message : e));
  process.exit(1);
}
clearTimeout(timer);
const verified = lines.filter((l) => l.includes('Hash of data verified.')).length;
process.exit(verified === 2 ? 0 : 4);
