// Prints the page's firmware machine rate in headless Chromium with Tab
// held (no frame limit), unthrottled and with the CPU throttled 6 times
// through the DevTools protocol (about a mid-range phone), the rate the page
// shows when paced by device time at that throttle, and the page's module
// alone: a second power-on of its firmware machine in the same page, its
// passes called back to back with no page around them (the core's own
// rate in the browser), as JSON: {"unthrottled": passes/s, "throttled6":
// passes/s, "paced6": passes/s, "core": passes/s}.
// Usage: node bench/page_rate.mjs PAGE.html
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const PAGE = process.argv[2];
if (!PAGE) {
  console.error("usage: node bench/page_rate.mjs PAGE.html");
  process.exit(2);
}

const args = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
              "--no-first-run", "--disable-sync"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });

// Passes per second over `ms` with Tab held, after `settle` ms held.
async function held(page, settle, ms) {
  await page.keyboard.down("Tab");
  await page.waitForTimeout(settle);
  const before = await page.evaluate(() => ({ passes: globeDemo.passes, at: performance.now() }));
  await page.waitForTimeout(ms);
  const after = await page.evaluate(() => ({ passes: globeDemo.passes, at: performance.now() }));
  await page.keyboard.up("Tab");
  return ((after.passes - before.passes) * 1000) / (after.at - before.at);
}

// In the page: a module of its own from the page's embedded copy, the
// firmware machine powered on, 300 passes to settle, then the best of five
// runs of 500 passes.
async function coreRate() {
  const packed = Uint8Array.from(atob(GLOBE_DEMO_WASM), (c) => c.charCodeAt(0));
  const stream = new Blob([packed]).stream().pipeThrough(new DecompressionStream("gzip"));
  const wasmBinary = new Uint8Array(await new Response(stream).arrayBuffer());
  const m = await GlobeDemo({ wasmBinary, passDone: () => {}, serialByte: () => {} });
  const text = (s) => {
    const n = m.lengthBytesUTF8(s) + 1, p = m._malloc(n);
    m.stringToUTF8(s, p, n);
    return p;
  };
  const line = m.UTF8ToString(m._web_configure(text("machine"), text("firmware"))) ||
               m.UTF8ToString(m._web_configured());
  if (line) throw new Error("the module's firmware machine: " + line);
  const pass = () => {
    const fault = m.UTF8ToString(m._web_firmware_pass(0));
    if (fault) throw new Error("the module's firmware machine: " + fault);
  };
  for (let i = 0; i < 300; ++i) pass();
  let best = 0;
  for (let run = 0; run < 5; ++run) {
    const began = performance.now();
    for (let i = 0; i < 500; ++i) pass();
    best = Math.max(best, (500 * 1000) / (performance.now() - began));
  }
  return best;
}

try {
  const page = await browser.newPage({ viewport: { width: 960, height: 720 } });
  await page.goto(pathToFileURL(PAGE).href + "?machine=firmware");
  await page.waitForFunction(() => window.globeDemo && globeDemo.rate > 0, null, { timeout: 30000 });
  const unthrottled = await held(page, 1200, 4000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 6 });
  const throttled6 = await held(page, 2000, 6000);
  // Paced again: the page's own figure once it has settled.
  await page.waitForTimeout(4000);
  const paced6 = await page.evaluate(() => globeDemo.rate);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  const core = await page.evaluate(coreRate);
  console.log(JSON.stringify({ unthrottled, throttled6, paced6, core }));
} finally {
  await browser.close();
}
