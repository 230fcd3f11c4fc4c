// Prints the page's firmware machine rate in headless Chromium with Tab
// held (no frame limit), unthrottled and with the CPU throttled 6 times
// through the DevTools protocol (about a mid-range phone), and the rate the
// page shows when paced by device time at that throttle, as JSON:
// {"unthrottled": passes/s, "throttled6": passes/s, "paced6": passes/s}.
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
  console.log(JSON.stringify({ unthrottled, throttled6, paced6 }));
} finally {
  await browser.close();
}
