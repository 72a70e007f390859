// A caller of kova in Rust, standard library only, through the client
// library's C interface (kova/kova.h):
//
//   caller-rs [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]
//
// starts PROGRAM through kova (the launcher from --kova, else KOVA_LAUNCHER,
// else `kova` along PATH) in an 80x24 terminal, copies everything it writes
// to standard output until the terminal ends, and exits with the program's
// exit status (128+N when signal N ended it). A failed launch prints
// `caller-rs: <what failed>` and exits 127 when the program was not found,
// 1 otherwise. Built with plain rustc against the static client library:
//
//   rustc -O examples/caller.rs -o caller-rs -L build-default/client \
//     -l static=kova_client -l dylib=stdc++

use std::ffi::{CStr, CString};
use std::fs::File;
use std::io::{Read, Write};
use std::os::raw::{c_char, c_int};
use std::os::unix::io::FromRawFd;
use std::process::exit;

#[repr(C)]
struct KovaOptions {
    argv: *const *const c_char,
    argc: usize,
    cwd: *const c_char,
    env: *const *const c_char,
    env_count: usize,
    cols: c_int,
    rows: c_int,
    pass_fds: *const c_int,
    pass_fds_count: usize,
    launcher: *const c_char,
    timeout_ms: c_int,
    mode_names: *const *const c_char,
    mode_values: *const c_int,
    modes_count: usize,
    cancel_fd: c_int,
}

#[repr(C)]
struct KovaError {
    kind: c_int,
    error_number: c_int,
    exit_status: c_int,
    signal: c_int,
    label: [c_char; 64],
    message: [c_char; 1024],
}

#[repr(C)]
struct KovaExitStatus {
    code: c_int,
    signal: c_int,
}

enum KovaTerminal {}

const KOVA_ERROR_PROGRAM_NOT_FOUND: c_int = 5;
const EIO: i32 = 5;

extern "C" {
    fn kova_options_init(options: *mut KovaOptions);
    fn kova_start(
        options: *const KovaOptions,
        terminal: *mut *mut KovaTerminal,
        error: *mut KovaError,
    ) -> c_int;
    fn kova_terminal_release_master(terminal: *mut KovaTerminal) -> c_int;
    fn kova_terminal_wait(
        terminal: *mut KovaTerminal,
        timeout_ms: c_int,
        status: *mut KovaExitStatus,
    ) -> c_int;
    fn kova_terminal_free(terminal: *mut KovaTerminal);
    fn kova_error_describe(error: *const KovaError, out: *mut c_char, size: usize) -> usize;
}

fn usage() -> ! {
    eprintln!("usage: caller-rs [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]");
    exit(2);
}

fn c_string(text: String) -> CString {
    CString::new(text).unwrap_or_else(|_| {
        eprintln!("caller-rs: an argument holds a NUL byte");
        exit(1)
    })
}

fn main() {
    let mut args = std::env::args().skip(1);
    let mut launcher = std::env::var("KOVA_LAUNCHER").unwrap_or_else(|_| "kova".to_string());
    let mut cwd: Option<String> = None;
    let mut program: Vec<String> = Vec::new();
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--kova" => launcher = args.next().unwrap_or_else(|| usage()),
            "--cwd" => cwd = Some(args.next().unwrap_or_else(|| usage())),
            "--" => {
                program.extend(args.by_ref());
            }
            _ if arg.starts_with("--") => usage(),
            _ => {
                program.push(arg);
                program.extend(args.by_ref());
            }
        }
    }
    if program.is_empty() {
        usage();
    }

    let program: Vec<CString> = program.into_iter().map(c_string).collect();
    let argv: Vec<*const c_char> = program.iter().map(|a| a.as_ptr()).collect();
    let launcher = c_string(launcher);
    let cwd = cwd.map(c_string);
    let mut options = std::mem::MaybeUninit::<KovaOptions>::uninit();
    let mut options = unsafe {
        kova_options_init(options.as_mut_ptr());
        options.assume_init()
    };
    options.argv = argv.as_ptr();
    options.argc = argv.len();
    options.launcher = launcher.as_ptr();
    if let Some(dir) = &cwd {
        options.cwd = dir.as_ptr();
    }

    let mut terminal: *mut KovaTerminal = std::ptr::null_mut();
    let mut error = std::mem::MaybeUninit::<KovaError>::uninit();
    if unsafe { kova_start(&options, &mut terminal, error.as_mut_ptr()) } != 0 {
        let error = unsafe { error.assume_init() };
        let mut text = [0 as c_char; 2048];
        unsafe { kova_error_describe(&error, text.as_mut_ptr(), text.len()) };
        let text = unsafe { CStr::from_ptr(text.as_ptr()) }.to_string_lossy();
        eprintln!("caller-rs: {}", text);
        exit(if error.kind == KOVA_ERROR_PROGRAM_NOT_FOUND { 127 } else { 1 });
    }

    // The master is ours now; EIO on it is the terminal's end.
    let mut master = unsafe { File::from_raw_fd(kova_terminal_release_master(terminal)) };
    let mut stdout = std::io::stdout();
    let mut buffer = [0u8; 65536];
    loop {
        match master.read(&mut buffer) {
            Ok(0) => break,
            Ok(n) => {
                if stdout.write_all(&buffer[..n]).and_then(|_| stdout.flush()).is_err() {
                    break;
                }
            }
            Err(e) if e.kind() == std::io::ErrorKind::Interrupted => continue,
            Err(e) if e.raw_os_error() == Some(EIO) => break,
            Err(e) => {
                eprintln!("caller-rs: reading the terminal: {}", e);
                break;
            }
        }
    }
    drop(master);

    let mut status = KovaExitStatus { code: -1, signal: 0 };
    let ended = unsafe { kova_terminal_wait(terminal, 0, &mut status) };
    unsafe { kova_terminal_free(terminal) };
    if ended != 1 {
        eprintln!("caller-rs: the program's status is lost");
        exit(1);
    }
    exit(if status.signal != 0 { 128 + status.signal } else { status.code });
}
