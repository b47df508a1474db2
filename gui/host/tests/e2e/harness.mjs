// Drives the real window: the simulated gateway, WebKitWebDriver, xdotool and ImageMagick, all on
// this machine's loopback and the X display the test runs under.
import { spawn, execFile } from 'node:child_process';
import { createServer } from 'node:net';
import { once } from 'node:events';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls check() until it returns something truthy; fails with the last value seen.
export async function waitFor(what, check, timeoutMs = 15000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await sleep(everyMs);
  }
}

async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// A child process whose output is kept, and which is killed when the test process ends.
export class Child {
  constructor(command, args, options = {}) {
    this.output = '';
    this.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    Child.all.add(this);
    this.exited.then(() => Child.all.delete(this));
  }

  get pid() { return this.proc.pid; }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 3000);
    await this.exited;
    clearTimeout(timer);
  }
}
Child.all = new Set();
process.on('exit', () => { for (const c of Child.all) c.proc.kill('SIGKILL'); });
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(128));

// On `port` when given: a gateway restarted where the viewer last found it.
export async function startGateway(simgw, extraArgs = [], port = 0) {
  const gateway = new Child(simgw, ['--port', String(port), ...extraArgs]);
  const line = await waitFor('the gateway to listen', () => /listening on 127\.0\.0\.1:(\d+)/.exec(gateway.output), 10000, 20);
  gateway.port = Number(line[1]);
  return gateway;
}

// A WebDriver session on the real program. WebKitWebDriver passes the browser arguments as given,
// so --automation is ours to add.
export class Session {
  static async start(binary, args) {
    const port = await freePort();
    const driver = new Child('WebKitWebDriver', [`--port=${port}`, '--host=local']);
    const session = new Session(driver, `http://127.0.0.1:${port}`);
    await waitFor('the driver', async () => {
      try {
        return (await fetch(`${session.base}/status`)).ok;
      } catch {
        return false;
      }
    }, 10000, 50);
    const started = Date.now();
    const created = await session.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } } },
    });
    session.id = created.sessionId;
    session.startedMs = Date.now() - started;
    return session;
  }

  constructor(driver, base) {
    this.driver = driver;
    this.base = base;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  command(method, path, body) { return this.request(method, `/session/${this.id}${path}`, body); }

  // Runs a function body in the page and returns its result.
  run(script, ...args) { return this.command('POST', '/execute/sync', { script, args }); }

  // Runs a function body whose last argument is a callback taking the result.
  runAsync(script, ...args) { return this.command('POST', '/execute/async', { script, args }); }

  // invoke() through the page's own bridge: {ok: result} or {error, type} as the page sees them.
  invoke(command, args) {
    return this.runAsync(
      `const done = arguments[arguments.length - 1];
       window.ostrel.invoke(arguments[0], arguments[1]).then(
         (ok) => done({ok}), (error) => done({error, type: typeof error}));`,
      command, args);
  }

  async element(css) {
    const found = await this.command('POST', '/element', { using: 'css selector', value: css });
    return Object.values(found)[0];
  }

  async click(css) { await this.command('POST', `/element/${await this.element(css)}/click`, {}); }

  async type(css, text) {
    await this.command('POST', `/element/${await this.element(css)}/value`, { text });
  }

  async screenshot() { return Buffer.from(await this.command('GET', '/screenshot'), 'base64'); }

  async end() {
    if (this.id) {
      try {
        await this.command('DELETE', '');
      } catch {
        // The program may already be gone.
      }
      this.id = undefined;
    }
    await this.driver.stop();
  }
}

// The visible top-level window whose title is exactly this (GDK also maps a hidden leader window
// with the same title).
export async function findWindow(title) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
    return stdout.trim().split('\n').filter(Boolean)[0];
  } catch {
    return undefined;
  }
}

export async function windowGeometry(id) {
  const { stdout } = await run('xwininfo', ['-id', id]);
  const width = Number(/Width: (\d+)/.exec(stdout)[1]);
  const height = Number(/Height: (\d+)/.exec(stdout)[1]);
  return { width, height };
}

export async function windowProperties(id) {
  const { stdout } = await run('xprop', ['-id', id]);
  return stdout;
}

// Real key presses (XTEST) into the window, which gets the input focus first.
export async function pressKeys(id, ...names) {
  await run('xdotool', ['windowfocus', '--sync', id]);
  for (const name of names) await run('xdotool', ['key', name]);
}

export async function clickAt(id, x, y) {
  await run('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1']);
}

export async function captureScreen(file) {
  await run('import', ['-window', 'root', file]);
}

// The fields of /proc/PID/stat after the name, so fields[0] is the state (field 3).
async function statFields(pid) {
  const { readFile } = await import('node:fs/promises');
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

async function clockTicksPerSecond() {
  const { stdout } = await run('getconf', ['CLK_TCK']);
  return Number(stdout);
}

// CPU seconds used so far by a process (user + system), from /proc.
export async function cpuSeconds(pid) {
  const fields = await statFields(pid);
  return (Number(fields[11]) + Number(fields[12])) / (await clockTicksPerSecond());
}

// Wall-clock ms at which the kernel started a process: boot time plus its start time, good to a
// clock tick (10 ms).
export async function startedAtMs(pid) {
  const { readFile } = await import('node:fs/promises');
  const fields = await statFields(pid);
  const boot = Number(/^btime (\d+)$/m.exec(await readFile('/proc/stat', 'utf8'))[1]);
  return boot * 1000 + (Number(fields[19]) * 1000) / (await clockTicksPerSecond());
}

// The processes a process started, with their names (cut to 15 characters by the kernel).
export async function childProcesses(pid) {
  let pids = [];
  try {
    const { stdout } = await run('pgrep', ['-P', String(pid)]);
    pids = stdout.split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
  const { readFile } = await import('node:fs/promises');
  const found = [];
  for (const child of pids) {
    try {
      found.push({ pid: child, name: (await readFile(`/proc/${child}/comm`, 'utf8')).trim() });
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// Resident memory of a process in MiB (VmRSS), from /proc.
export async function residentMiB(pid) {
  const { readFile } = await import('node:fs/promises');
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) / 1024;
}
