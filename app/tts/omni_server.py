# Máy chủ giọng đọc OmniVoice (chạy trên máy này, 127.0.0.1).
#
# Các đường dẫn:
#   GET  /health        -> {ok: true, ready: true, opus: true|false}
#   GET  /voices        -> [{id, label, kind}]  kind: "preset" | "clone" | "game"
#   POST /tts           {text, voice, format: "opus"|"wav"} -> âm thanh (audio/ogg hoặc audio/wav)
#   POST /clone         {name, text, audio_b64} -> {ok: true, id: "clone:xxxxxxxxxx"}
#                       text là lời đọc đúng trong file mẫu
#   POST /voice/delete  {id: "clone:xxxxxxxxxx"} -> {ok: true}
#
# Giọng clone nằm trong thư mục VOICES, mỗi giọng một thư mục (ref.wav + meta.json).
# Giọng của game: file omni_voices.json trong thư mục game
#   [{name, ref, text, label?}]  (ref tính từ thư mục game)
#
# Dòng lệnh:
#   python omni_server.py [PORT=8771] [MODEL=model] [VOICES=voices] [GAMES]
#
# Chỉ nhận yêu cầu gửi tới 127.0.0.1 hoặc localhost với đúng cổng, không có Origin,
# và POST phải là application/json.

import base64
import collections
import hashlib
import io
import json
import os
import re
import shutil
import sys
import threading
import time
import traceback
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 8771
MODEL = sys.argv[2] if len(sys.argv) > 2 else "model"
VOICES = sys.argv[3] if len(sys.argv) > 3 else "voices"
GAMES = sys.argv[4] if len(sys.argv) > 4 else None
REFCACHE = os.path.join(VOICES, "_game_refs")
os.makedirs(REFCACHE, exist_ok=True)
T0 = time.time()

PRESETS = [
    ("nu", "Nữ trẻ", "female, young adult, moderate pitch"),
    ("nu-cao", "Nữ trẻ – giọng cao", "female, young adult, high pitch"),
    ("nu-tram", "Nữ trẻ – giọng trầm", "female, young adult, low pitch"),
    ("nam", "Nam trẻ", "male, young adult, moderate pitch"),
    ("nam-tram", "Nam trẻ – giọng trầm", "male, young adult, low pitch"),
    ("ba", "Bà cụ", "female, elderly, moderate pitch"),
    ("ong", "Ông cụ", "male, elderly, moderate pitch"),
]

TTS_LIMIT = 1048576
CLONE_LIMIT = 41943040
SAMPLE_MIN = 1000
SAMPLE_MAX = 26214400
REF_SECONDS = 20
# A slow sender must not hold a thread (and the body buffer) for ever.
REQUEST_SECONDS = 60
PROMPT_CACHE_SIZE = 6
CLONE_ID = re.compile(r"clone:[0-9a-f]{10}")

import numpy as np
import soundfile as sf
import torch
from omnivoice import OmniVoice


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


if not torch.cuda.is_available():
    say({"type": "error", "error": "Không thấy card NVIDIA (CUDA)"})
    sys.exit(3)

torch.backends.cuda.matmul.allow_tf32 = True
model = OmniVoice.from_pretrained(MODEL, device_map="cuda:0", dtype=torch.float16, low_cpu_mem_usage=True)
SR = getattr(model, "sampling_rate", None) or 24000
HAS_OPUS = "OGG" in sf.available_formats() and "OPUS" in sf.available_subtypes("OGG")
lock = threading.Lock()
prompts = collections.OrderedDict()


class RequestError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def seed_of(voice_id):
    digest = hashlib.sha256(voice_id.encode("utf-8")).digest()
    return int.from_bytes(digest[:4], "big") & 0x7FFFFFFF


def collapse(value, limit):
    return " ".join(str(value or "").split())[:limit]


def read_mono(source):
    """The first seconds of a recording, mixed to mono, and its sampling rate."""
    with sf.SoundFile(source) as f:
        rate = f.samplerate
        data = f.read(frames=REF_SECONDS * rate, dtype="float32", always_2d=True)
    return data.mean(axis=1), rate


def clone_voices():
    found = []
    if not os.path.isdir(VOICES):
        return found
    for name in sorted(os.listdir(VOICES)):
        folder = os.path.join(VOICES, name)
        ref = os.path.join(folder, "ref.wav")
        meta_path = os.path.join(folder, "meta.json")
        if not (os.path.isfile(ref) and os.path.isfile(meta_path)):
            continue
        try:
            with open(meta_path, encoding="utf-8") as f:
                meta = json.load(f)
        except Exception:
            continue
        if not isinstance(meta, dict):
            continue
        found.append({"id": "clone:" + name, "label": meta.get("name") or name, "kind": "clone",
                      "ref": ref, "text": str(meta.get("text") or "")})
    return found


def inside(path, folder):
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:
        return False


def game_voices():
    found = []
    if not GAMES or not os.path.isdir(GAMES):
        return found
    lists = sorted(os.path.join(GAMES, d, "omni_voices.json") for d in os.listdir(GAMES))
    for list_path in lists:
        if not os.path.isfile(list_path):
            continue
        game_dir = os.path.dirname(list_path)
        game_name = os.path.basename(game_dir)
        root = os.path.realpath(game_dir)
        try:
            with open(list_path, encoding="utf-8") as f:
                entries = json.load(f)
            for entry in entries:
                name, ref, text = str(entry["name"]), str(entry["ref"]), str(entry["text"])
                ref_path = os.path.realpath(os.path.join(root, ref))
                if ref_path == root or not inside(ref_path, root) or not os.path.isfile(ref_path):
                    continue
                found.append({"id": "game:" + game_name + ":" + name,
                              "label": entry.get("label") or name, "kind": "game",
                              "ref": ref_path, "text": text})
        except Exception:
            traceback.print_exc()
    return found


def wav_reference(ref):
    if ref.lower().endswith(".wav"):
        return ref
    name = hashlib.sha1(ref.encode("utf-8")).hexdigest()[:16] + ".wav"
    out = os.path.join(REFCACHE, name)
    if not os.path.isfile(out) or os.path.getmtime(out) < os.path.getmtime(ref):
        mono, rate = read_mono(ref)
        sf.write(out, mono, rate)
    return out


def prompt_for(voice):
    key = (voice["id"], voice["ref"], os.stat(voice["ref"]).st_mtime_ns, voice["text"])
    if key in prompts:
        return prompts[key]
    ref = wav_reference(voice["ref"])
    with torch.inference_mode():
        prompt = model.create_voice_clone_prompt(ref_audio=ref, ref_text=voice["text"])
    prompts[key] = prompt
    while len(prompts) > PROMPT_CACHE_SIZE:
        prompts.popitem(last=False)
    return prompt


def as_audio(result):
    if isinstance(result, (list, tuple)):
        result = result[0]
    if hasattr(result, "detach"):
        result = result.detach().float().cpu().numpy()
    return np.squeeze(np.asarray(result, dtype=np.float32))


def synth(text, voice):
    if voice.startswith("clone:") or voice.startswith("game:"):
        match = next((v for v in clone_voices() + game_voices() if v["id"] == voice), None)
        if match is None:
            raise RequestError(404, "'Không có giọng " + voice + "'")
        options = {"voice_clone_prompt": prompt_for(match)}
    else:
        preset = next((p for p in PRESETS if p[0] == voice), PRESETS[0])
        options = {"instruct": preset[2]}
    torch.manual_seed(seed_of(voice or "nu"))
    with torch.inference_mode():
        result = model.generate(text=text, language="vi", num_step=32, **options)
    return as_audio(result)


def encode_audio(audio, fmt):
    if fmt.lower() == "opus" and HAS_OPUS:
        try:
            buf = io.BytesIO()
            sf.write(buf, audio, SR, format="OGG", subtype="OPUS")
            return buf.getvalue(), "audio/ogg"
        except Exception:
            traceback.print_exc()
    buf = io.BytesIO()
    sf.write(buf, audio, SR, format="WAV", subtype="PCM_16")
    return buf.getvalue(), "audio/wav"


def do_tts(body):
    text = str(body.get("text") or "").strip()[:400]
    voice = str(body.get("voice") or "")
    if not text:
        raise RequestError(400, "Thiếu text")
    with lock:
        audio = synth(text, voice)
    return encode_audio(audio, str(body.get("format") or "wav"))


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)


def do_clone(body):
    name = collapse(body.get("name"), 40)
    text = collapse(body.get("text"), 300)
    raw = base64.b64decode(str(body.get("audio_b64") or ""))
    if not name or not text:
        raise RequestError(400, "Cần tên giọng và lời đúng trong file mẫu")
    if len(raw) < SAMPLE_MIN or len(raw) > SAMPLE_MAX:
        raise RequestError(400, "File mẫu rỗng hoặc quá lớn (tối đa 25 MB)")
    try:
        mono, rate = read_mono(io.BytesIO(raw))
    except Exception:
        raise RequestError(400, "Không đọc được file (dùng mp3 / wav / ogg / flac)")
    if len(mono) < 3 * rate:
        raise RequestError(400, "File mẫu quá ngắn, cần ít nhất 3 giây")
    folder_name = uuid.uuid4().hex[:10]
    folder = os.path.join(VOICES, folder_name)
    os.makedirs(folder)
    ref = os.path.join(folder, "ref.wav")
    try:
        sf.write(ref, mono, rate)
        with open(os.path.join(folder, "meta.json"), "w", encoding="utf-8") as f:
            json.dump({"name": name, "text": text, "at": int(time.time())}, f, ensure_ascii=False)
        voice = {"id": "clone:" + folder_name, "ref": ref, "text": text}
        with lock:
            prompt_for(voice)
    except Exception as e:
        traceback.print_exc()
        remove_folder(folder)
        raise RequestError(400, "Clone lỗi: " + str(e)[:160])
    return {"ok": True, "id": "clone:" + folder_name}


def do_delete(body):
    voice_id = str(body.get("id") or "")
    if not CLONE_ID.fullmatch(voice_id):
        raise RequestError(400, "Chỉ xoá được giọng đã clone")
    folder = os.path.join(VOICES, voice_id[len("clone:"):])
    if os.path.isdir(folder):
        remove_folder(folder)
    with lock:
        for key in [k for k in prompts if k[0] == voice_id]:
            del prompts[key]
    return {"ok": True}


POST_ROUTES = [("/clone", CLONE_LIMIT, do_clone), ("/voice/delete", CLONE_LIMIT, do_delete),
               ("/tts", TTS_LIMIT, do_tts)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = REQUEST_SECONDS

    def log_message(self, format, *args):
        pass

    def send_bytes(self, status, data, content_type, close=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status, obj, close=False):
        data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self.send_bytes(status, data, "application/json; charset=utf-8", close)

    def refuse(self, status, message):
        # The body was not read, so the connection cannot carry another request.
        self.send_json(status, {"ok": False, "error": message}, close=True)

    def trusted(self):
        # A web page in the user's browser may reach 127.0.0.1 too: it would send an
        # Origin, and through DNS rebinding a Host of its own.
        host = self.headers.get("Host", "")
        if host not in ("127.0.0.1:%d" % PORT, "localhost:%d" % PORT) or "Origin" in self.headers:
            self.refuse(403, "Yêu cầu bị từ chối")
            return False
        return True

    def body_length(self):
        text = self.headers.get("Content-Length")
        if text is None:
            return 0
        if not text.isdigit():
            self.refuse(400, "Content-Length không hợp lệ")
            return None
        return int(text)

    def read_body(self, length):
        deadline = time.monotonic() + REQUEST_SECONDS
        chunks = []
        left = length
        while left > 0:
            if time.monotonic() > deadline:
                raise TimeoutError("request body too slow")
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                raise ConnectionError("request body cut short")
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def do_GET(self):
        if not self.trusted():
            return
        if self.path.startswith("/health"):
            self.send_json(200, {"ok": True, "ready": True, "opus": HAS_OPUS})
        elif self.path.startswith("/voices"):
            voices = [{"id": p[0], "label": p[1], "kind": "preset"} for p in PRESETS]
            voices += [{"id": v["id"], "label": v["label"], "kind": v["kind"]}
                       for v in clone_voices() + game_voices()]
            self.send_json(200, voices)
        else:
            self.send_json(404, {"ok": False})

    def do_POST(self):
        if not self.trusted():
            return
        if self.headers.get_content_type() != "application/json":
            self.refuse(415, "Cần Content-Type application/json")
            return
        length = self.body_length()
        if length is None:
            return
        route = next((r for r in POST_ROUTES if self.path.startswith(r[0])), None)
        if route is None:
            self.send_json(404, {"ok": False}, close=length > 0)
            return
        _, limit, handle = route
        if length > limit:
            self.refuse(500, "Yêu cầu quá lớn")
            return
        try:
            raw = self.read_body(length)
        except (OSError, ConnectionError, TimeoutError):
            self.close_connection = True
            return
        try:
            body = json.loads(raw.decode("utf-8")) if raw else {}
            answer = handle(body)
        except RequestError as e:
            self.send_json(e.status, {"ok": False, "error": e.message})
            return
        except Exception as e:
            traceback.print_exc()
            self.send_json(500, {"ok": False, "error": str(e)[:200]})
            return
        if isinstance(answer, tuple):
            self.send_bytes(200, answer[0], answer[1])
        else:
            self.send_json(200, answer)


say({"type": "ready", "loadSec": round(time.time() - T0, 1), "opus": HAS_OPUS})
server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
server.serve_forever()
