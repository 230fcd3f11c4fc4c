// The browser page in Debian's Chromium, against the desktop simulator: the
// canvas read back and turned into RGB565 must equal the desktop's --dump bit
// for bit, for scripted runs of both machines and for runs steered by the
// page's keys, buttons and a game pad; and the layout on desktops and phones.
//
// GLOBE_DEMO: the desktop simulator; GLOBE_FIRMWARE: the firmware image the
// page embeds; GLOBE_PAGE: the page; GLOBE_PAGE_SHOT: where to write a
// picture of the page, optional; GLOBE_README_PICTURES: a folder for the
// README's pictures of the page (web-page.png, web-phone-portrait.png,
// web-phone-landscape.png), optional.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const DEMO = process.env.GLOBE_DEMO;
const FIRMWARE = process.env.GLOBE_FIRMWARE;
const PAGE = process.env.GLOBE_PAGE;
const SHOT = process.env.GLOBE_PAGE_SHOT;
const PICTURES = process.env.GLOBE_README_PICTURES;
const WIDTH = 220, HEIGHT = 176, BAND_TOP = 170;
const PAGE_BUDGET = 600 * 1024;

let browser;
let scratch;

before(async () => {
  assert.ok(DEMO && PAGE && FIRMWARE, "GLOBE_DEMO, GLOBE_FIRMWARE and GLOBE_PAGE must be set");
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

// The desktop's panel after a headless run: the native build with the
// stepped clock, or with `firmware` the firmware image on the emulated chip.
function desktop(frames, { startFrame, press, firmware } = {}) {
  const out = join(scratch, "dump.bin");
  const args = ["--headless", "--frames", String(frames), "--dump", out];
  args.push(...(firmware ? ["--firmware", FIRMWARE] : ["--clock-step", "16"]));
  if (startFrame !== undefined) args.push("--start-frame", String(startFrame));
  if (press) args.push("--press", press);
  execFileSync(DEMO, args, { stdio: ["ignore", "ignore", "ignore"] });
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
// RGBA bytes of a canvas, as base64 (far quicker to hand over than an array).
const canvasBase64 = (canvas) => {
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let text = "";
  for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
  return btoa(text);
};

async function canvasDump(page) {
  const rgba = Buffer.from(await page.evaluate(`(${canvasBase64})(document.getElementById("panel"))`), "base64");
  assert.equal(rgba.length, WIDTH * HEIGHT * 4);
  const out = Buffer.alloc(WIDTH * HEIGHT * 2);
  for (let i = 0; i < WIDTH * HEIGHT; ++i) {
    const [r, g, b, a] = rgba.subarray(4 * i, 4 * i + 4);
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
    if (PICTURES && run === BIT_EXACT[0]) await page.screenshot({ path: join(PICTURES, "web-page.png") });
    await page.close();
  });
}

// The firmware image in the page, on the same emulated chip as the desktop's
// --firmware, paced by device time: the same panel at the same pass.
const FIRMWARE_BIT_EXACT = [
  { what: "100 passes", frames: 100 },
  { what: "a start frame past 2^23", frames: 60, startFrame: 8388708 },
  { what: "the menu, a button in it, Continue, and the Flash pin's reset",
    frames: 110, press: "reset@20,down@22,down@24,up@26,up@28,a@30,b@40-44,flash@60,a@90" },
];

for (const run of FIRMWARE_BIT_EXACT) {
  test(`the firmware's canvas equals the desktop's --firmware dump: ${run.what}`, async () => {
    const query = new URLSearchParams({ machine: "firmware", frames: String(run.frames) });
    if (run.startFrame !== undefined) query.set("start-frame", String(run.startFrame));
    if (run.press) query.set("press", run.press);
    const page = await open(query.toString());
    await page.waitForFunction(() => globeDemo.stopped || globeDemo.error, null, { timeout: 60000 });
    const { passes, stopped, error } = await state(page);
    assert.deepEqual({ passes, stopped, error }, { passes: run.frames, stopped: true, error: "" });
    assertSameRows(await canvasDump(page), desktop(run.frames, { ...run, firmware: true }), run.what);
    assert.match(await page.locator("#band").textContent(), /device frame time/);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
}

test("the firmware's Restart powers the chip on: the start frame back at 0, the run as from power-on", async () => {
  const page = await open("machine=firmware&frames=12&start-frame=5000");
  await waitForStop(page);
  await page.getByRole("button", { name: "Restart", exact: true }).click();
  assert.match(await page.locator("#state").textContent(), /Restart at the next pass/);
  for (let passes = 13; passes <= 22; ++passes) {
    await page.keyboard.press("n");
    await waitForPasses(page, passes);
  }
  assertSameRows(await canvasDump(page), desktop(10, { firmware: true }), "10 passes after the power-on");
  assert.deepEqual(page.problems, []);
  await page.close();
});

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
  ["clock-step=16&fps=30", "unknown setting 'fps' (clock-step, start-frame, frames, press, machine, pass-budget)"],
  ["pass-budget=1000", "pass-budget bounds the firmware's passes in cycles: it needs machine=firmware"],
  ["machine=firmware&pass-budget=0", "pass-budget: '0' is not a cycle count from 1 to 281474976710656"],
  // Past the largest budget, where a pass's deadline would wrap.
  ["machine=firmware&pass-budget=18446744073709551615",
   "pass-budget: '18446744073709551615' is not a cycle count from 1 to 281474976710656"],
  ["machine=firmware&pass-budget=281474976710657",
   "pass-budget: '281474976710657' is not a cycle count from 1 to 281474976710656"],
  // A repeated setting: the desktop's line for a repeated option.
  ["frames=2&frames=3", "frames: At Most 1 required but received 2"],
  ["machine=firmware&machine=native", "machine: At Most 1 required but received 2"],
  ["press=a@1&press=b@2", "press: At Most 1 required but received 2"],
  ["machine=firmware&pass-budget=5&pass-budget=5&pass-budget=5", "pass-budget: At Most 1 required but received 3"],
  ["machine=arm", "machine: 'arm' is not native or firmware"],
  ["machine=firmware&clock-step=16",
   "clock-step is for the native build; with machine=firmware the clock is the emulated cycle count"],
  ["machine=firmware&press=a@3,a@2-4", "press: press 'a@2-4': overlaps an earlier press of the same button"],
];

test("a bad address is refused with one line in the panel's place, every control but Restart and Open disabled, nothing run; Restart runs without the settings", async () => {
  for (const [query, line] of BAD_ADDRESSES) {
    const page = await open(query);
    await page.waitForFunction(() => globeDemo.error !== "", null, { timeout: 30000 });
    assert.equal((await state(page)).error, line, query);
    assert.equal(await page.locator("#error").textContent(), line, query);
    assert.ok(await page.locator("#error").isVisible(), query);
    assert.ok(await page.locator("#panel").isHidden(), query);
    const buttons = await page.locator("button").evaluateAll((all) => all.map((b) => [b.textContent, b.disabled]));
    assert.ok(buttons.length >= 13, query);
    assert.deepEqual(buttons.filter(([, disabled]) => !disabled), [["Restart", false], ["Open\u2026", false]], query);
    // Neither other keys nor clicks run anything.
    for (const key of ["n", "p", "x", "Escape"]) await page.keyboard.press(key);
    await page.locator("#step").click({ force: true });
    await page.waitForTimeout(100);
    assert.equal((await state(page)).passes, 0, query);
    assert.deepEqual(page.problems, ["console: globe-demo: " + line], query);
    // Restart goes on, without the address's settings (the machine kept when valid).
    await page.keyboard.press("r");
    await page.waitForFunction(() => globeDemo.passes >= 2 && globeDemo.ready && globeDemo.error === "");
    assert.ok(await page.locator("#panel").isVisible(), query);
    assert.ok(await page.locator("#error").isHidden(), query);
    assert.equal(await page.evaluate(() => globeDemo.machine), query.includes("machine=firmware") ? "firmware" : "native");
    assert.deepEqual(page.problems, ["console: globe-demo: " + line], query);
    await page.close();
  }
});

// A pass that runs past its budget stops the firmware: the desktop's line,
// the function named as the desktop names it, in the panel's place, and the
// controls disabled.
test("a firmware fault ends the run with the desktop's line, every control but Restart and Open disabled", async () => {
  let line = "";
  try {
    execFileSync(DEMO, ["--firmware", FIRMWARE, "--headless", "--pass-budget", "1000"],
                 { stdio: ["ignore", "ignore", "pipe"] });
  } catch (e) {
    line = e.stderr.toString().trim().replace(/^globe-demo: /, "");
  }
  assert.match(line, /^firmware fault: no pass ended within 1000 cycles at PC 0x[0-9a-f]{8} \(\w+::\w+\(\)\+0x[0-9a-f]+\)$/);
  const page = await open("machine=firmware&pass-budget=1000");
  await page.waitForFunction(() => globeDemo.error !== "", null, { timeout: 30000 });
  assert.equal(await page.locator("#error").textContent(), line);
  assert.deepEqual(await page.locator("button:enabled").allTextContents(), ["Restart", "Open\u2026"]);
  assert.deepEqual(page.problems, ["console: globe-demo: " + line]);
  await page.close();
});

// About 100 KB of press script, 13,300 presses: the module's memory grows to
// hold it, and the run is the desktop's.
test("a 100 KB press script runs", async () => {
  const presses = [];
  for (let i = 0; i < 13300; ++i) presses.push(`${"ab"[i % 2]}@${3 * i + (i % 3)}`);
  const press = presses.join(",");
  assert.ok(press.length >= 100 * 1024 && press.length < 128 * 1024, `${press.length} bytes`);
  const page = await open(new URLSearchParams({ "clock-step": "16", frames: "60", press }).toString());
  await page.waitForFunction(() => globeDemo.stopped || globeDemo.error, null, { timeout: 60000 });
  assert.deepEqual(await state(page).then(({ passes, error }) => ({ passes, error })), { passes: 60, error: "" });
  assertSameRows(await canvasDump(page), desktop(60, { press }), "the 100 KB press script");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("Step and the paused state refresh the status line, buttons waiting for the next pass included", async () => {
  const page = await open("clock-step=16&frames=3");
  await waitForStop(page);
  const status = () => page.locator("#state").textContent();
  assert.equal(await status(), "stopped after 3 passes (N: one more pass, P: run on)");
  await page.keyboard.press("n");
  await waitForPasses(page, 4);
  assert.equal(await status(), "stopped after 4 passes (N: one more pass, P: run on)");
  await page.keyboard.press("Escape");
  assert.equal(await status(), "stopped after 4 passes; Menu at the next pass (N: one more pass, P: run on)");
  await page.getByRole("button", { name: "Restart", exact: true }).click();
  assert.equal(await status(), "stopped after 4 passes; Restart, Menu at the next pass (N: one more pass, P: run on)");
  await page.keyboard.press("n");
  await waitForPasses(page, 5);
  await page.waitForFunction(() => globeDemo.ready);
  assert.equal(await status(), "stopped after 5 passes (N: one more pass, P: run on)");
  // Run on, then pause: the line says where.
  await page.keyboard.press("p");
  await page.waitForFunction(() => globeDemo.passes >= 8);
  await page.keyboard.press("p");
  const passes = (await state(page)).passes;
  assert.equal(await status(), `paused at pass ${passes} (N: one pass)`);
  await page.keyboard.press("n");
  await waitForPasses(page, passes + 1);
  assert.equal(await status(), `paused at pass ${passes + 1} (N: one pass)`);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// A game pad in the standard mapping, through the Gamepad API: the page's
// own polling reads this stand-in for navigator.getGamepads().
test("a game pad's Start opens the menu, its D-pad moves the cursor and A chooses, as the window maps them", async () => {
  const page = await browser.newPage({ viewport: { width: 960, height: 720 } });
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  await page.addInitScript(() => {
    const buttons = Array.from({ length: 17 }, () => ({ pressed: false, value: 0 }));
    window.testPad = { index: 0, id: "test pad", mapping: "standard", connected: true, buttons, axes: [0, 0, 0, 0] };
    navigator.getGamepads = () => [window.testPad, null, null, null];
  });
  await page.goto(pathToFileURL(PAGE).href + "?clock-step=16&frames=5");
  await waitForStop(page);
  let passes = 5;
  const script = [];
  // [standard button, press-script name]: Start, Down, Down, Up, A, B.
  for (const [button, name] of [[9, "reset"], [13, "down"], [13, "down"], [15, "right"], [12, "up"], [0, "a"], [1, "b"]]) {
    const set = (pressed) => page.evaluate(([b, p]) => { window.testPad.buttons[b].pressed = p; }, [button, pressed]);
    // Held over a few browser frames, let go before the pass: still counts.
    await set(true);
    await page.waitForTimeout(80);
    await set(false);
    await page.waitForTimeout(80);
    script.push(`${name}@${passes}`);
    for (let i = 0; i < 2; ++i) {
      await page.keyboard.press("n");
      await waitForPasses(page, ++passes);
    }
    assertSameRows(await canvasDump(page), desktop(passes, { press: script.join(",") }), `after pad button ${button}`);
  }
  assert.notDeepEqual(await canvasDump(page), desktop(passes), "the pad changed nothing");
  assert.deepEqual(page.problems, []);
  await page.close();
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
  // The link preview's picture is in the page, a JPEG of a frame.
  const preview = await page.locator('meta[property="og:image"]').getAttribute("content");
  assert.match(preview, /^data:image\/jpeg;base64,/);
  const { width, height } = await page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    return { width: img.naturalWidth, height: img.naturalHeight };
  }, preview);
  assert.deepEqual([width, height], [WIDTH, HEIGHT]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the heading and the machine switch, which keeps the settings that apply; the help and fullscreen on a desktop", async () => {
  const page = await open("clock-step=16&frames=3&press=a@1");
  await waitForStop(page);
  assert.equal(await page.locator("h1").textContent(), "globe-demo");
  assert.match(await page.locator("#about").textContent(), /firmware/);
  assert.match(await page.title(), /^globe-demo: /);
  assert.ok(await page.locator("#help").isVisible(), "no keyboard help on a desktop");
  await page.getByRole("button", { name: "Fullscreen", exact: true }).click();
  await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
  await page.keyboard.press("f");
  await page.waitForFunction(() => document.fullscreenElement === null);
  await page.getByRole("link", { name: "firmware on the emulated chip" }).click();
  await page.waitForFunction(() => window.globeDemo && globeDemo.stopped);
  const url = new URL(page.url());
  assert.deepEqual([...url.searchParams].sort(), [["frames", "3"], ["machine", "firmware"], ["press", "a@1"]]);
  assert.equal(await page.evaluate(() => globeDemo.machine), "firmware");
  assertSameRows(await canvasDump(page), desktop(3, { press: "a@1", firmware: true }), "after the switch");
  await page.getByRole("link", { name: "native build" }).click();
  await page.waitForFunction(() => window.globeDemo && globeDemo.stopped);
  assert.deepEqual([...new URL(page.url()).searchParams].sort(), [["frames", "3"], ["press", "a@1"]]);
  assert.equal(await page.evaluate(() => globeDemo.machine), "native");
  assert.deepEqual(page.problems, []);
  await page.close();
});

// Shown, not judged: the firmware paced by device time, then with Tab held
// (no frame limit) as fast as the browser runs it.
test("the firmware runs by itself, paced by device time, and says how fast", async (t) => {
  const page = await open("machine=firmware");
  await page.waitForFunction(() => globeDemo.rate > 0, null, { timeout: 30000 });
  await page.waitForTimeout(2100);
  let s = await state(page);
  t.diagnostic(`firmware paced: ${s.rate} passes/s, ${(await page.evaluate(() => globeDemo.speed)).toFixed(2)} x real time`);
  assert.match(await page.locator("#rate").textContent(), /^\d+ passes\/s, \d+\.\d\d × real time$/);
  await page.keyboard.down("Tab");
  await page.waitForTimeout(1200);
  const before = await page.evaluate(() => ({ passes: globeDemo.passes, at: performance.now() }));
  await page.waitForTimeout(3000);
  const after = await page.evaluate(() => ({ passes: globeDemo.passes, at: performance.now(), speed: globeDemo.speed }));
  await page.keyboard.up("Tab");
  const rate = ((after.passes - before.passes) * 1000) / (after.at - before.at);
  t.diagnostic(`firmware with no frame limit: ${rate.toFixed(1)} passes/s, ${after.speed.toFixed(2)} x real time`);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// The engine's menu (Reset held in pass 3) has passes of 369 cycles, some
// 2,000 to a frame: paced, the device's time still goes as fast as real
// time, within 10 %, over 3 s of it that the test waits to see. A host that
// cannot run them that fast (most frames out of their budget with passes
// still due) has nothing to show.
test("with the engine's menu open the firmware keeps the device's time", async (t) => {
  const page = await open("machine=firmware&press=reset@3");
  const sample = () => page.evaluate(() => ({
    device: globeDemo.deviceNs, at: performance.now(), frames: globeDemo.framesRun, over: globeDemo.framesOverBudget,
  }));
  await page.waitForFunction(() => globeDemo.passes > 1000 && globeDemo.rate > 0, null, { timeout: 60000 });
  const before = await sample();
  await page.waitForFunction((from) => globeDemo.deviceNs >= from + 3e9 || globeDemo.error, before.device,
    { timeout: 120000, polling: 10 });
  const after = await sample();
  assert.equal(await page.evaluate(() => globeDemo.error), "");
  const ratio = (after.device - before.device) / ((after.at - before.at) * 1e6);
  const over = (after.over - before.over) / Math.max(1, after.frames - before.frames);
  t.diagnostic(`the menu paced: ${ratio.toFixed(3)} x real time, ${(over * 100).toFixed(0)} % of the frames over budget`);
  if (over > 0.5) {
    t.skip("this host runs the menu's passes slower than the device");
  } else {
    assert.ok(Math.abs(ratio - 1) <= 0.1, `the device's time went ${ratio.toFixed(3)} times as fast as real time`);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the screenshot button downloads the panel at the page's scale as a PNG of the desktop's pixels", async () => {
  const page = await open("clock-step=16&frames=40");
  await waitForStop(page);
  const k = await page.evaluate(() => globeDemo.scale);
  assert.ok(k >= 2, `the page shows the panel at ${k}x`);
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#shot").click()]);
  assert.match(download.suggestedFilename(), /^globe-demo-\d{8}-\d{6}-\d{3}\.png$/);
  const png = readFileSync(await download.path());
  // The browser's own decoder reads the file back onto a fresh canvas.
  const decoded = await page.evaluate(async ([base64, toBase64]) => {
    const img = new Image();
    img.src = "data:image/png;base64," + base64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext("2d").drawImage(img, 0, 0);
    return { width: c.width, height: c.height, rgba: eval(toBase64)(c) };
  }, [png.toString("base64"), `(${canvasBase64})`]);
  decoded.rgba = Buffer.from(decoded.rgba, "base64");
  assert.deepEqual([decoded.width, decoded.height], [WIDTH * k, HEIGHT * k]);
  const expected = desktop(40);
  for (let i = 0; i < decoded.width * decoded.height; ++i) {
    const x = i % decoded.width, y = Math.floor(i / decoded.width);
    const v = expected.readUInt16LE(2 * (Math.floor(y / k) * WIDTH + Math.floor(x / k)));
    const R = v >> 11, G = (v >> 5) & 63, B = v & 31;
    const want = [(R << 3) | (R >> 2), (G << 2) | (G >> 4), (B << 3) | (B >> 2), 255];
    const got = decoded.rgba.subarray(4 * i, 4 * i + 4);
    if (want.some((c, n) => c !== got[n]))
      assert.fail(`screenshot pixel (${x}, ${y}) is rgba(${got}), desktop rgba(${want}) at ${k}x`);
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

// Phones, measured from the layout: the pad's halves either side (the
// direction pad left, B and A right; Menu and Restart small), below the panel
// in portrait and beside it in landscape, where the panel gets the height;
// the panel as large as whole-number scaling allows; no keyboard help, no
// scrolling.
const PHONES = [
  { what: "portrait", width: 390, height: 844 },
  { what: "landscape", width: 844, height: 390 },
];

test("on a phone the pad sits either side and the panel is as large as whole numbers allow", async () => {
  for (const { what, width, height } of PHONES) {
    const ratio = 3;
    const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: ratio, isMobile: true,
                                                hasTouch: true });
    const page = await context.newPage();
    await page.goto(pathToFileURL(PAGE).href + "?clock-step=16&frames=64");
    await waitForStop(page);
    const box = await page.evaluate(() => {
      const r = (el) => { const b = el.getBoundingClientRect(); return { x: b.left, y: b.top, w: b.width, h: b.height }; };
      const q = (s) => r(document.querySelector(s));
      return {
        panel: q("#panel"), dpad: q("#dpad"), a: q('[data-button="a"]'), b: q('[data-button="b"]'),
        menu: q('[data-button="reset"]'), restart: q("#restart"), up: q('[data-button="up"]'),
        down: q('[data-button="down"]'), left: q('[data-button="left"]'), right: q('[data-button="right"]'),
        help: getComputedStyle(document.getElementById("help")).display,
        scrollW: document.scrollingElement.scrollWidth, scrollH: document.scrollingElement.scrollHeight,
      };
    });
    // Layout sizes come in 1/64 CSS pixels: rounded to device pixels.
    const k = Math.round(box.panel.w * ratio) / WIDTH;
    assert.ok(Number.isInteger(k), `${what}: scale ${k}`);
    assert.equal(Math.round(box.panel.h * ratio), HEIGHT * k, what);
    // The limit is the screen itself: the width in portrait, the height in landscape.
    const most = what === "portrait" ? Math.floor((width * ratio) / WIDTH) : Math.floor((height * ratio) / HEIGHT);
    assert.equal(k, most, `${what}: the panel at ${k}x, the screen allows ${most}x`);
    const right = (r) => r.x + r.w, bottom = (r) => r.y + r.h, middle = (r) => r.x + r.w / 2;
    const inside = (r) => r.x >= 0 && r.y >= 0 && right(r) <= width && bottom(r) <= height;
    for (const name of ["panel", "dpad", "a", "b", "menu", "restart"]) assert.ok(inside(box[name]), `${what}: ${name} off screen`);
    assert.ok(box.scrollW <= width && box.scrollH <= height, `${what}: the page scrolls`);
    // The direction pad a cross on the left, B then A on the right.
    assert.ok(middle(box.dpad) < width / 2 && middle(box.a) > width / 2 && middle(box.b) > width / 2, what);
    assert.ok(box.b.x < box.a.x, `${what}: B is not left of A`);
    assert.ok(bottom(box.up) <= box.left.y + 1 && bottom(box.left) <= box.down.y + 1 && right(box.left) <= box.up.x + 1 &&
              right(box.up) <= box.right.x + 1, `${what}: not a cross`);
    if (what === "portrait") {
      for (const name of ["dpad", "a", "b"]) assert.ok(box[name].y >= bottom(box.panel), `${what}: ${name} over the panel`);
    } else {
      assert.ok(right(box.dpad) <= box.panel.x, `${what}: the direction pad is not left of the panel`);
      assert.ok(box.b.x >= right(box.panel), `${what}: B is not right of the panel`);
    }
    // Thumb-sized pad buttons, Menu and Restart smaller.
    const area = (r) => r.w * r.h;
    assert.ok(box.a.w >= 44 && box.up.w >= 44, `${what}: pad buttons under 44 px`);
    assert.ok(area(box.menu) < area(box.a) && area(box.restart) < area(box.a), `${what}: Menu or Restart not small`);
    assert.equal(box.help, "none", `${what}: the keyboard help shows`);
    if (PICTURES) await page.screenshot({ path: join(PICTURES, `web-phone-${what}.png`), scale: "css" });
    await context.close();
  }
});

// ---- Opening images ----
//
// Images opened with Open... (the browser's file chooser) or dropped on the
// page (a synthetic drop of a File), against the desktop's --firmware run of
// the same file from its own folder, so that its lines name it by the same
// name as the page does.

function desktopImage(path, frames) {
  const out = join(scratch, "image-dump.bin");
  execFileSync(DEMO, ["--headless", "--frames", String(frames), "--dump", out, "--firmware", basename(path)],
               { cwd: dirname(path), stdio: ["ignore", "ignore", "ignore"] });
  return readFileSync(out);
}

// The desktop's one line for an image it refuses or that faults.
function desktopLine(path) {
  try {
    execFileSync(DEMO, ["--headless", "--frames", "5", "--firmware", basename(path)],
                 { cwd: dirname(path), stdio: ["ignore", "ignore", "pipe"] });
  } catch (e) {
    return e.stderr.toString().trim().replace(/^globe-demo: /, "");
  }
  assert.fail(`the desktop ran ${path} without a complaint`);
}

async function openWithPicker(page, path) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"),
                                       page.getByRole("button", { name: "Open\u2026", exact: true }).click()]);
  await chooser.setFiles(path);
}

async function dropOnPage(page, path) {
  await page.evaluate(([name, text]) => {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], name));
    for (const type of ["dragenter", "dragover", "drop"])
      document.getElementById("screen").dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true,
                                                                            dataTransfer: transfer }));
  }, [basename(path), readFileSync(path).toString("base64")]);
}

// Until image `name` (the embedded one: "") has run `frames` passes and
// stopped, or failed.
async function waitForImage(page, name, frames) {
  await page.waitForFunction(([name, frames]) => globeDemo.image === name &&
                             (globeDemo.error !== "" || (globeDemo.stopped && globeDemo.passes === frames)),
                             [name, frames], { timeout: 60000 });
  assert.deepEqual(await state(page).then(({ passes, error }) => ({ passes, error })), { passes: frames, error: "" });
}

const RAW_IMAGE = join(dirname(FIRMWARE || "."), "globe-demo.bin");
const OPENED = [
  { what: "the raw image with Open... on the firmware page", query: "machine=firmware&frames=40", how: openWithPicker,
    image: RAW_IMAGE },
  { what: "the ELF file dropped on the native page", query: "clock-step=16&frames=40", how: dropOnPage, image: FIRMWARE },
  { what: "the ELF file dropped on the firmware page, from a start frame", query: "machine=firmware&frames=30&start-frame=700",
    how: dropOnPage, image: FIRMWARE, startFrame: 700 },
];

for (const run of OPENED) {
  test(`an image opened runs as the desktop's --firmware of it: ${run.what}`, async () => {
    const page = await open(run.query);
    await waitForStop(page);
    const frames = Number(new URLSearchParams(run.query).get("frames"));
    await run.how(page, run.image);
    await waitForImage(page, basename(run.image), frames);
    assert.equal(await page.evaluate(() => globeDemo.machine), "firmware");
    let expected;
    if (run.startFrame === undefined) {
      expected = desktopImage(run.image, frames);
    } else {
      const out = join(scratch, "image-dump.bin");
      execFileSync(DEMO, ["--headless", "--frames", String(frames), "--dump", out, "--start-frame",
                          String(run.startFrame), "--firmware", run.image], { stdio: ["ignore", "ignore", "ignore"] });
      expected = readFileSync(out);
    }
    assertSameRows(await canvasDump(page), expected, run.what);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
}

// Images the desktop refuses, and one it runs until its first instruction
// faults: a raw image whose reset vector reaches a permanently undefined
// instruction (UDF), with the boot checksum right.
function brokenImages() {
  const words = [0x10001000, 0x101, 0, 0, 0, 0, 0];
  words.push((-words.reduce((a, b) => a + b, 0)) >>> 0);
  const faulting = Buffer.alloc(0x108);
  words.forEach((w, i) => faulting.writeUInt32LE(w, 4 * i));
  for (let i = 0; i < 4; ++i) faulting.writeUInt16LE(0xde00, 0x100 + 2 * i);
  const files = {
    "bad-checksum.bin": Buffer.alloc(64, 1),
    "cut.elf": readFileSync(FIRMWARE).subarray(0, 200),
    "empty.bin": Buffer.alloc(0),
    "faults.bin": faulting,
  };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(scratch, name), bytes);
  return Object.keys(files).map((name) => join(scratch, name));
}

test("an image refused or faulting shows the desktop's line in the panel's place; Restart and Open go on", async () => {
  const page = await open("machine=firmware&frames=20");
  await waitForStop(page);
  let lines = 0;
  for (const path of brokenImages()) {
    const line = desktopLine(path);
    const shown = () => page.waitForFunction(() => globeDemo.error !== "", null, { timeout: 30000 });
    await openWithPicker(page, path);
    await shown();
    assert.equal(await page.locator("#error").textContent(), line, path);
    if (PICTURES && path.endsWith("bad-checksum.bin")) await page.screenshot({ path: join(PICTURES, "web-refused.png") });
    assert.ok(await page.locator("#panel").isHidden(), path);
    assert.deepEqual(await page.locator("button:enabled").allTextContents(), ["Restart", "Open\u2026"], path);
    ++lines;
    await page.getByRole("button", { name: "Restart", exact: true }).click();
    if (path.endsWith("faults.bin")) {
      // Restart runs the image opened last: it faults again, with the same line.
      await shown();
      assert.equal(await page.locator("#error").textContent(), line, path);
      ++lines;
      // Another image goes on from there.
      await dropOnPage(page, FIRMWARE);
      await waitForImage(page, basename(FIRMWARE), 20);
    } else {
      // A refused image leaves the one run before: Restart starts its run over.
      await waitForImage(page, "", 20);
    }
    assertSameRows(await canvasDump(page), desktop(20, { firmware: true }), `going on after ${path}`);
  }
  assert.equal(page.problems.length, lines);
  await page.close();
});

// ---- State files ----
//
// States saved on the page load on the desktop and the reverse: the next
// pass's --stats line and panel are the same on both.

async function saveOnPage(page, path) {
  const [saved] = await Promise.all([page.waitForEvent("download"),
                                     page.getByRole("button", { name: "Save state", exact: true }).click()]);
  assert.match(saved.suggestedFilename(), /^globe-demo-\d{8}-\d{6}-\d{3}\.state$/);
  await saved.saveAs(path);
  return path;
}

// The desktop's pass after the state `path`: its --stats line and its panel.
function desktopAfterState(path, image = FIRMWARE) {
  const out = join(scratch, "state-dump.bin");
  const stdout = execFileSync(DEMO, ["--headless", "--frames", "1", "--stats", "--dump", out, "--firmware", image,
                                     "--load-state", path], { stdio: ["ignore", "pipe", "ignore"] }).toString();
  return { stats: stdout.split("\n").find((l) => l.startsWith("pass ")), dump: readFileSync(out) };
}

async function expectNextPass(page, expected, what) {
  const passes = (await state(page)).passes;
  await page.keyboard.press("n");
  await waitForPasses(page, passes + 1);
  assert.equal(await page.evaluate(() => globeDemo.stats), expected.stats, what);
  assertSameRows(await canvasDump(page), expected.dump, what);
}

test("a state saved on the page loads on the desktop: the next pass's --stats line and panel are the page's", async () => {
  const page = await open("machine=firmware&frames=30&press=a@5,b@8-12,down@20");
  await waitForStop(page);
  const path = await saveOnPage(page, join(scratch, "page.state"));
  const expected = desktopAfterState(path);
  assert.match(expected.stats, /^pass 31: /);
  await expectNextPass(page, expected, "the pass after the page's state");
  assert.deepEqual(page.problems, []);
  await page.close();
});

const DESKTOP_STATES = [
  { what: "opened on the firmware page", query: "machine=firmware&frames=5", how: openWithPicker },
  { what: "dropped on the native page", query: "clock-step=16&frames=5", how: dropOnPage },
];

for (const run of DESKTOP_STATES) {
  test(`a desktop state loads on the page, ${run.what}: the next pass is the desktop's`, async () => {
    const path = join(scratch, "desktop.state");
    execFileSync(DEMO, ["--headless", "--frames", "25", "--firmware", FIRMWARE, "--press", "a@5,b@8-12",
                        "--save-state", path], { stdio: "ignore" });
    const page = await open(run.query);
    await waitForStop(page);
    await run.how(page, path);
    await page.waitForFunction(() => globeDemo.error !== "" || (globeDemo.passes === 25 && globeDemo.paused),
                               null, { timeout: 30000 });
    assert.equal((await state(page)).error, "");
    assert.equal(await page.evaluate(() => globeDemo.machine), "firmware");
    await expectNextPass(page, desktopAfterState(path), "the pass after the desktop's state");
    // And saved again on the page, the same state as the desktop's after that pass.
    const again = await saveOnPage(page, join(scratch, "again.state"));
    const next = desktopAfterState(again);
    assert.match(next.stats, /^pass 27: /);
    await expectNextPass(page, next, "the pass after the state saved again");
    assert.deepEqual(page.problems, []);
    await page.close();
  });
}

test("a state of another image, a damaged one and a file that is none are refused with the desktop's line; Restart goes on", async () => {
  const other = join(scratch, "other.bin");
  writeFileSync(other, Buffer.concat([readFileSync(RAW_IMAGE), Buffer.alloc(1)]));
  execFileSync(DEMO, ["--headless", "--frames", "5", "--firmware", "other.bin", "--save-state", "other.state"],
               { cwd: scratch, stdio: "ignore" });
  const good = readFileSync(join(scratch, "other.state"));
  execFileSync(DEMO, ["--headless", "--frames", "5", "--firmware", FIRMWARE, "--save-state", "damaged.state"],
               { cwd: scratch, stdio: "ignore" });
  const damaged = readFileSync(join(scratch, "damaged.state"));
  damaged[100] ^= 1;
  writeFileSync(join(scratch, "damaged.state"), damaged);
  writeFileSync(join(scratch, "none.state"), "not a state\n");
  writeFileSync(join(scratch, "cut.state"), good.subarray(0, 60));
  const page = await open("machine=firmware&frames=10");
  await waitForStop(page);
  for (const name of ["other.state", "damaged.state", "none.state", "cut.state"]) {
    let line = "";
    try {
      execFileSync(DEMO, ["--headless", "--frames", "1", "--firmware", FIRMWARE, "--load-state", name],
                   { cwd: scratch, stdio: ["ignore", "ignore", "pipe"] });
    } catch (e) {
      line = e.stderr.toString().trim().replace(/^globe-demo: /, "");
    }
    assert.match(line, /^--load-state '/, name);
    await openWithPicker(page, join(scratch, name));
    await page.waitForFunction(() => globeDemo.error !== "", null, { timeout: 30000 });
    assert.equal(await page.locator("#error").textContent(), line, name);
    await page.getByRole("button", { name: "Restart", exact: true }).click();
    await waitForImage(page, "", 10);
    assertSameRows(await canvasDump(page), desktop(10, { firmware: true }), `after ${name}`);
  }
  assert.equal(page.problems.length, 4);
  await page.close();
});

// ---- Sessions as links ----
//
// Keys pressed between single passes, as a player would while the page is
// stopped; then Copy link: the link in a fresh browser context plays the same
// panel, and its press list, in a file, plays it on the desktop.
const LINKED = [
  { what: "the firmware from a start frame", query: "machine=firmware&frames=5&start-frame=300", firmware: true,
    startFrame: 300 },
  { what: "the native build, a device restart among the keys", query: "clock-step=16&frames=5", restart: true },
];

for (const run of LINKED) {
  test(`a copied link replays the session in a fresh browser and on the desktop: ${run.what}`, async () => {
    const page = await open(run.query);
    await waitForStop(page);
    let passes = 5;
    const next = async () => {
      await page.keyboard.press("n");
      await waitForPasses(page, ++passes);
    };
    for (const key of ["Escape", null, "ArrowDown", null, "ArrowDown", null, "ArrowUp", null, "x", null, null, "z"]) {
      if (key) await page.keyboard.press(key);
      await next();
    }
    await page.keyboard.down("ArrowRight");
    for (let i = 0; i < 4; ++i) await next();
    await page.keyboard.up("ArrowRight");
    if (run.restart) {
      await page.keyboard.press("r");
      await next();
      await next();
    }
    await page.keyboard.press("x");
    await next();
    await page.getByRole("button", { name: "Copy link", exact: true }).click();
    const link = await page.locator("#link").inputValue();
    if (PICTURES && run.firmware) await page.screenshot({ path: join(PICTURES, "web-link.png") });
    const params = new URL(link).searchParams;
    assert.equal(params.get("frames"), String(passes), link);
    assert.equal(params.get("start-frame"), run.startFrame === undefined ? null : String(run.startFrame), link);
    assert.equal(params.get("machine"), run.firmware ? "firmware" : null, link);
    assert.match(params.get("press"), /^[a-z]+@\d+(-\d+)?(,[a-z]+@\d+(-\d+)?)*$/, link);
    const shown = await canvasDump(page);

    const context = await browser.newContext({ viewport: { width: 960, height: 720 } });
    const replay = await context.newPage();
    await replay.goto(link);
    await waitForStop(replay);
    assert.equal((await state(replay)).passes, passes);
    assertSameRows(await canvasDump(replay), shown, "the link in a fresh browser");
    await context.close();

    const script = join(scratch, "session.press");
    writeFileSync(script, params.get("press") + "\nframes " + params.get("frames") + "\n");
    const out = join(scratch, "session-dump.bin");
    const args = ["--headless", "--dump", out, "--press", "@" + script];
    args.push(...(run.firmware ? ["--firmware", FIRMWARE] : ["--clock-step", "16"]));
    if (run.startFrame !== undefined) args.push("--start-frame", String(run.startFrame));
    execFileSync(DEMO, args, { stdio: "ignore" });
    assertSameRows(shown, readFileSync(out), "the link's press list on the desktop");
    assert.deepEqual(page.problems, []);
    await page.close();
  });
}

test("an opened image's session has no link, and says why", async () => {
  const page = await open("machine=firmware&frames=5");
  await waitForStop(page);
  await dropOnPage(page, RAW_IMAGE);
  await waitForImage(page, basename(RAW_IMAGE), 5);
  await page.getByRole("button", { name: "Copy link", exact: true }).click();
  assert.equal(await page.locator("#link").inputValue(), "");
  assert.match(await page.locator("#link-note").textContent(), /cannot go in a link/);
  await page.close();
});

// ---- Rewind and quick slots ----

test("rewind goes back to a pass shown before, with its panel, and the run goes on from there as the desktop's", async () => {
  const page = await open("machine=firmware&frames=5&press=a@3");
  await waitForStop(page);
  const seen = new Map([[5, await canvasDump(page)]]);
  for (let passes = 6; passes <= 30; ++passes) {
    await page.keyboard.press("n");
    await waitForPasses(page, passes);
    seen.set(passes, await canvasDump(page));
  }
  await page.keyboard.down("Backspace");
  await page.waitForFunction(() => globeDemo.rewinding && globeDemo.passes <= 20, null, { timeout: 30000 });
  await page.keyboard.up("Backspace");
  await page.waitForFunction(() => !globeDemo.rewinding);
  const back = (await state(page)).passes;
  assert.ok(back >= 5 && back <= 20, `rewound to pass ${back}`);
  assertSameRows(await canvasDump(page), seen.get(back), `the panel rewound to pass ${back}`);
  // Held until the history's oldest state: the first pass the page showed
  // (the desktop's panel at that pass, where the test saw none).
  await page.getByRole("button", { name: "Rewind", exact: true }).hover();
  await page.mouse.down();
  await page.waitForFunction(() => globeDemo.rewindStates === 1, null, { timeout: 30000 });
  await page.mouse.up();
  await page.waitForFunction(() => !globeDemo.rewinding);
  const oldest = (await state(page)).passes;
  assert.ok(oldest >= 1 && oldest <= 5, `the oldest state kept is after pass ${oldest}`);
  assertSameRows(await canvasDump(page), seen.get(oldest) || desktop(oldest, { firmware: true, press: "a@3" }),
                 "the oldest state kept");
  // Going on from there: the passes after it are out of the recording.
  for (let passes = oldest + 1; passes <= oldest + 3; ++passes) {
    await page.keyboard.press("n");
    await waitForPasses(page, passes);
  }
  assertSameRows(await canvasDump(page), desktop(oldest + 3, { firmware: true, press: "a@3" }),
                 "on from the rewound pass");
  await page.getByRole("button", { name: "Copy link", exact: true }).click();
  const link = new URL(await page.locator("#link").inputValue());
  assert.equal(link.searchParams.get("frames"), String(oldest + 3));
  assert.equal(link.searchParams.get("press"), "a@3");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("quick slots: Shift+2 saves into the browser's storage, 2 loads, in the same page and in a new one", async () => {
  const context = await browser.newContext({ viewport: { width: 960, height: 720 } });
  const page = await context.newPage();
  await page.goto(pathToFileURL(PAGE).href + "?machine=firmware&frames=12&press=b@4-6");
  await waitForStop(page);
  const notice = () => page.locator("#notice").textContent();
  await page.keyboard.press("Digit2");
  await page.waitForFunction(() => document.getElementById("notice").textContent !== "");
  assert.equal(await notice(), "slot 2 is empty (Shift+2 saves)");
  const saved = await canvasDump(page);
  await page.keyboard.press("Shift+Digit2");
  await page.waitForFunction(() => document.getElementById("notice").textContent.startsWith("slot 2: saved"));
  assert.equal(await notice(), "slot 2: saved after pass 12");
  for (let passes = 13; passes <= 20; ++passes) {
    await page.keyboard.press("n");
    await waitForPasses(page, passes);
  }
  await page.keyboard.press("Digit2");
  await page.waitForFunction(() => globeDemo.passes === 12);
  assert.equal(await notice(), "slot 2: loaded, after pass 12");
  assertSameRows(await canvasDump(page), saved, "slot 2 loaded");
  await page.keyboard.press("n");
  await waitForPasses(page, 13);
  assertSameRows(await canvasDump(page), desktop(13, { firmware: true, press: "b@4-6" }), "the pass after slot 2");
  // A new page of the same browser finds the slot.
  const other = await context.newPage();
  await other.goto(pathToFileURL(PAGE).href + "?machine=firmware&frames=3");
  await waitForStop(other);
  await other.keyboard.press("Digit2");
  await other.waitForFunction(() => globeDemo.passes === 12);
  assertSameRows(await canvasDump(other), saved, "slot 2 in a new page");
  await context.close();
});

// Shown, and bounded: the page running by itself for more passes shown than
// the history keeps; it holds the window's 800 at most, within 96 MB.
test("the rewind history stays within the window's bounds over a long run", async (t) => {
  const page = await open("machine=firmware");
  await page.waitForFunction(() => globeDemo.rewindStates >= 800 && globeDemo.passes >= 1000, null, { timeout: 120000 });
  const { states, bytes } = await page.evaluate(() => ({ states: globeDemo.rewindStates, bytes: globeDemo.rewindBytes }));
  t.diagnostic(`rewind history: ${states} states in ${bytes} bytes`);
  assert.equal(states, 800);
  assert.ok(bytes <= 96 * 1024 * 1024, `${bytes} bytes`);
  await page.keyboard.down("Backspace");
  await page.waitForFunction(() => globeDemo.rewindStates <= 700, null, { timeout: 60000 });
  await page.keyboard.up("Backspace");
  assert.deepEqual(page.problems, []);
  await page.close();
});
