// The browser page in Debian's Chromium, against the desktop simulator: the
// canvas read back and turned into RGB565 must equal the desktop's --dump bit
// for bit, for scripted runs and for runs steered by the page's keys.
//
// GLOBE_DEMO: the desktop simulator; GLOBE_PAGE: the page; GLOBE_PAGE_SHOT:
// where to write a picture of the page (for the README), optional.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const DEMO = process.env.GLOBE_DEMO;
const PAGE = process.env.GLOBE_PAGE;
const SHOT = process.env.GLOBE_PAGE_SHOT;
const WIDTH = 220, HEIGHT = 176, BAND_TOP = 170;
const PAGE_BUDGET = 300 * 1024;

let browser;
let scratch;

before(async () => {
  assert.ok(DEMO && PAGE, "GLOBE_DEMO and GLOBE_PAGE must be set");
  scratch = mkdtempSync(join(tmpdir(), "globe-web-"));
  const args = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                "--no-first-run", "--disable-sync"];
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  // launch() gives the browser a fresh profile directory of its own.
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
});

after(async () => {
  if (browser) await browser.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// The desktop's panel after a headless run with the stepped clock.
function desktop(frames, { startFrame, press } = {}) {
  const out = join(scratch, "dump.bin");
  const args = ["--headless", "--clock-step", "16", "--frames", String(frames), "--dump", out];
  if (startFrame !== undefined) args.push("--start-frame", String(startFrame));
  if (press) args.push("--press", press);
  execFileSync(DEMO, args, { stdio: ["ignore", "ignore", "inherit"] });
  return readFileSync(out);
}

// A new page at `query`, with every console error and page error kept.
async function open(query, viewport = { width: 960, height: 720 }) {
  const page = await browser.newPage({ viewport });
  page.problems = [];
  page.on("console", (m) => { if (m.type() === "error") page.problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  page.on("requestfailed", (r) => page.problems.push("request failed: " + r.url()));
  await page.goto(pathToFileURL(PAGE).href + (query ? "?" + query : ""));
  return page;
}

const state = (page) => page.evaluate(() => ({
  passes: globeDemo.passes, stopped: globeDemo.stopped, paused: globeDemo.paused, ready: globeDemo.ready,
  error: globeDemo.error, rate: globeDemo.rate,
}));

async function waitForPasses(page, n) {
  await page.waitForFunction((n) => globeDemo.passes === n && globeDemo.ready, n, { timeout: 30000 });
}

// Until the page has run the passes its address asked for and stopped.
async function waitForStop(page) {
  await page.waitForFunction(() => globeDemo.stopped, null, { timeout: 30000 });
}

// The canvas as RGB565 little-endian, like --dump. Every pixel must be the
// bit-replicated widening of the RGB565 value it turns back into.
async function canvasDump(page) {
  const rgba = await page.evaluate(() =>
    Array.from(document.getElementById("panel").getContext("2d").getImageData(0, 0, 220, 176).data));
  assert.equal(rgba.length, WIDTH * HEIGHT * 4);
  const out = Buffer.alloc(WIDTH * HEIGHT * 2);
  for (let i = 0; i < WIDTH * HEIGHT; ++i) {
    const [r, g, b, a] = rgba.slice(4 * i, 4 * i + 4);
    const v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    const R = v >> 11, G = (v >> 5) & 63, B = v & 31;
    const widened = [(R << 3) | (R >> 2), (G << 2) | (G >> 4), (B << 3) | (B >> 2), 255];
    if (widened.some((c, k) => c !== [r, g, b, a][k]))
      assert.fail(`pixel (${i % WIDTH}, ${Math.floor(i / WIDTH)}) is rgba(${[r, g, b, a]}), not a widened RGB565`);
    out.writeUInt16LE(v, 2 * i);
  }
  return out;
}

// Equal rows [first, last) of two dumps, or the first pixel that differs.
function assertSameRows(actual, expected, what, first = 0, last = HEIGHT) {
  for (let i = first * WIDTH; i < last * WIDTH; ++i) {
    const a = actual.readUInt16LE(2 * i), e = expected.readUInt16LE(2 * i);
    if (a !== e) {
      const hex = (v) => "0x" + v.toString(16).padStart(4, "0");
      assert.fail(`${what}: pixel (${i % WIDTH}, ${Math.floor(i / WIDTH)}) is ${hex(a)} in the page, ` +
                  `${hex(e)} on the desktop`);
    }
  }
}

const BIT_EXACT = [
  { what: "126 passes", frames: 126 },
  { what: "a start frame past 2^23", frames: 126, startFrame: 8388708 },
  { what: "a start frame that wraps past 2^31 - 1", frames: 126, startFrame: 2147483600 },
  { what: "A and B pressed", frames: 126, press: "a@20,b@40-44,A@70,b@71" },
  { what: "the menu and a device restart", frames: 90, press: "reset@10,down@12,a@14,reset@30,a@32,flash@50,a@60" },
];

for (const run of BIT_EXACT) {
  test(`the canvas equals the desktop's dump: ${run.what}`, async () => {
    const query = new URLSearchParams({ "clock-step": "16", frames: String(run.frames) });
    if (run.startFrame !== undefined) query.set("start-frame", String(run.startFrame));
    if (run.press) query.set("press", run.press);
    const page = await open(query.toString());
    await waitForStop(page);
    const { passes, stopped, error } = await state(page);
    assert.deepEqual({ passes, stopped, error }, { passes: run.frames, stopped: true, error: "" });
    assertSameRows(await canvasDump(page), desktop(run.frames, run), run.what);
    assert.deepEqual(page.problems, []);
    if (SHOT && run === BIT_EXACT[0]) await page.screenshot({ path: SHOT });
    await page.close();
  });
}

test("keys: Esc opens the menu, Down and A on Continue resume at the same frame, X restarts at frame 0, R restarts the device", async () => {
  const page = await open("clock-step=16&frames=5");
  await waitForStop(page);
  let passes = 5;
  const script = [];
  // Each key is tapped while the page is stopped, shorter than any pass: the
  // next single pass must still see it.
  async function tapThenStep(key, button) {
    if (key) await page.keyboard.press(key);
    if (button) script.push(`${button}@${passes}`);
    await page.keyboard.press("n");
    await waitForPasses(page, ++passes);
  }
  const expectDesktop = async (what) =>
    assertSameRows(await canvasDump(page), desktop(passes, { press: script.join(",") }), what);

  await tapThenStep("Escape", "reset");
  await expectDesktop("the menu after Esc");
  const plain = desktop(passes);
  assert.notDeepEqual(await canvasDump(page), plain, "Esc changed nothing on the panel");

  const menuOpened = passes - 1;
  for (let i = 0; i < 4; ++i) {  // Down round the four items, back to "Continue"
    await tapThenStep("ArrowDown", "down");
    await expectDesktop(`the menu after Down ${i + 1}`);
    await tapThenStep(null, null);  // let go, so that the next Down is a new press
  }
  await tapThenStep("x", "a");  // A on "Continue": this pass is still the menu's
  const menuPasses = passes - menuOpened;
  await tapThenStep(null, null);
  await tapThenStep(null, null);
  await expectDesktop("after Continue");
  // The demo went on from the frame it had reached: the same panel as a run
  // that never saw the menu, less the menu's passes.
  assertSameRows(await canvasDump(page), desktop(passes - menuPasses), "the frame after Continue");

  await tapThenStep("x", "a");
  await expectDesktop("after X");
  assertSameRows(await canvasDump(page), desktop(1), "frame 0 after X", 0, BAND_TOP);

  await tapThenStep("r", "flash");
  await tapThenStep(null, null);
  await expectDesktop("after R, the device restarted");

  assert.deepEqual(page.problems, []);
  await page.close();
});

const BAD_ADDRESSES = [
  ["frames=0", "frames: '0' is not a pass count from 1"],
  ["frames=12x", "frames: '12x' is not a pass count from 1"],
  ["clock-step=-1", "clock-step: '-1' is not a number of milliseconds from 0"],
  ["start-frame=2147483648", "start-frame: '2147483648' is not a signed 32-bit number"],
  ["press=q@1", "press: press 'q@1': unknown button 'q' (a, b, reset, flash, up, down, left, right)"],
  ["press=a@5-2", "press: press 'a@5-2': the range runs backwards"],
  ["clock-step=16&fps=30", "unknown setting 'fps' (clock-step, start-frame, frames, press)"],
];

test("a bad address is refused with one line and runs nothing", async () => {
  for (const [query, line] of BAD_ADDRESSES) {
    const page = await open(query);
    await page.waitForFunction(() => globeDemo.error !== "", null, { timeout: 30000 });
    const s = await state(page);
    assert.equal(s.error, line, query);
    assert.equal(s.passes, 0, query);
    assert.equal(await page.locator("#state").textContent(), line, query);
    assert.deepEqual(page.problems, ["console: globe-demo: " + line], query);
    await page.close();
  }
});

test("the page loads from file:// with no console error, runs by itself and fits its budget", async (t) => {
  const size = statSync(PAGE).size;
  t.diagnostic(`page size: ${size} bytes`);
  assert.ok(size <= PAGE_BUDGET, `the page is ${size} bytes, over ${PAGE_BUDGET}`);
  const page = await open("");
  await page.waitForFunction(() => globeDemo.passes >= 30, null, { timeout: 30000 });
  // The rate is measured over whole seconds; shown, not judged.
  await page.waitForFunction(() => globeDemo.rate > 0, null, { timeout: 30000 });
  await page.waitForTimeout(2100);
  t.diagnostic(`passes per second in headless Chromium: ${(await state(page)).rate}`);
  assert.match(await page.locator("#rate").textContent(), /^\d+ passes\/s$/);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the screenshot button downloads the panel at 1x as a PNG of the desktop's pixels", async () => {
  const page = await open("clock-step=16&frames=40");
  await waitForStop(page);
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#shot").click()]);
  assert.match(download.suggestedFilename(), /^globe-demo-\d{8}-\d{6}-\d{3}\.png$/);
  const png = readFileSync(await download.path());
  // The browser's own decoder reads the file back onto a fresh canvas.
  const decoded = await page.evaluate(async (base64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + base64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return { width: c.width, height: c.height, rgba: Array.from(g.getImageData(0, 0, c.width, c.height).data) };
  }, png.toString("base64"));
  assert.deepEqual([decoded.width, decoded.height], [WIDTH, HEIGHT]);
  const expected = desktop(40);
  for (let i = 0; i < WIDTH * HEIGHT; ++i) {
    const v = expected.readUInt16LE(2 * i);
    const R = v >> 11, G = (v >> 5) & 63, B = v & 31;
    const want = [(R << 3) | (R >> 2), (G << 2) | (G >> 4), (B << 3) | (B >> 2), 255];
    const got = decoded.rgba.slice(4 * i, 4 * i + 4);
    if (want.some((c, k) => c !== got[k]))
      assert.fail(`screenshot pixel (${i % WIDTH}, ${Math.floor(i / WIDTH)}) is rgba(${got}), desktop rgba(${want})`);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the on-screen buttons press the device's buttons", async () => {
  const page = await open("clock-step=16&frames=3");
  await waitForStop(page);
  let passes = 3;
  const script = [];
  // [on-screen button, press-script name, passes to run after it]
  const STEPS = [
    ["Menu", "reset", 1], ["Down", "down", 2], ["A", "a", 2], ["Up", "up", 2], ["Menu", "reset", 2],
    ["B", "b", 2], ["Restart", "flash", 2],
  ];
  for (const [label, name, after] of STEPS) {
    await page.getByRole("button", { name: label, exact: true }).click();
    script.push(`${name}@${passes}`);
    for (let i = 0; i < after; ++i) {
      await page.keyboard.press("n");
      await waitForPasses(page, ++passes);
    }
    assertSameRows(await canvasDump(page), desktop(passes, { press: script.join(",") }), `after ${label}`);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

// [viewport width, height, device pixels per CSS pixel]
const VIEWPORTS = [[960, 720, 1], [500, 420, 1], [1400, 900, 1], [800, 600, 2], [300, 320, 1]];

test("the panel is scaled by the largest whole number that fits, centred", async () => {
  for (const [width, height, ratio] of VIEWPORTS) {
    const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: ratio });
    const page = await context.newPage();
    await page.goto(pathToFileURL(PAGE).href + "?clock-step=16&frames=2");
    await waitForStop(page);
    const box = await page.evaluate(() => {
      const c = document.getElementById("panel").getBoundingClientRect();
      const s = document.getElementById("screen").getBoundingClientRect();
      return { cw: c.width, ch: c.height, cx: c.left - s.left, cy: c.top - s.top, sw: s.width, sh: s.height };
    });
    const what = `${width} x ${height} at ${ratio}x`;
    // In device pixels: a whole multiple of the panel, the next one too big.
    const scale = (box.cw * ratio) / WIDTH;
    assert.ok(Number.isInteger(scale) && scale >= 1, `${what}: scale ${scale}`);
    assert.equal(box.ch * ratio, HEIGHT * scale, what);
    const fits = (k) => WIDTH * k <= box.sw * ratio && HEIGHT * k <= box.sh * ratio;
    assert.ok(scale === 1 || fits(scale), `${what}: ${scale}x does not fit`);
    assert.ok(!fits(scale + 1), `${what}: ${scale + 1}x would fit`);
    if (fits(scale)) {
      assert.ok(Math.abs(box.cx * 2 + box.cw - box.sw) <= 1, `${what}: not centred across`);
      assert.ok(Math.abs(box.cy * 2 + box.ch - box.sh) <= 1, `${what}: not centred down`);
    }
    await context.close();
  }
});
