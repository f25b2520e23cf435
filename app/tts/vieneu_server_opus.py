# Máy chủ giọng đọc VieNeu (chạy trên máy này, 127.0.0.1), giữ mọi thứ trong RAM,
# có thể nén âm thanh trả về thành Ogg Opus.
#
# Các đường dẫn:
#   GET  /health        -> {ok: true, ram: true, opus: true|false, clone: true}
#   GET  /voices        -> [{id, label}] giọng có sẵn, rồi [{id, label, kind: "clone"}]
#   POST /tts           {text, voice?, format: "opus"|"wav"} -> âm thanh (audio/ogg hoặc audio/wav)
#   POST /clone         {name, audio_b64} -> {ok: true, id: "clone:xxxxxxxxxx"}
#   POST /voice/delete  {id: "clone:xxxxxxxxxx"} -> {ok: true}
#
# Giọng clone nằm trong thư mục voices/ cạnh file này, mỗi giọng một thư mục
# (ref.wav + meta.json).
#
# Dòng lệnh (chạy trong thư mục VieNeu):
#   python vieneu_server_opus.py [PORT=8770]
#
# Chỉ nhận yêu cầu gửi tới 127.0.0.1 hoặc localhost với đúng cổng, không có Origin,
# và POST phải là application/json.

import base64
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

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 8770
CLONES = "voices"
os.makedirs(CLONES, exist_ok=True)
T0 = time.time()

BODY_LIMIT = 41943040
SAMPLE_MIN = 1000
SAMPLE_MAX = 26214400
REF_SECONDS = 20
# A slow sender must not hold a thread (and the body buffer) for ever.
REQUEST_SECONDS = 60
CLONE_ID = re.compile(r"clone:[0-9a-f]{10}")

import numpy as np
import soundfile as sf
from vieneu import Vieneu

engine = Vieneu()
HAS_OPUS = "OGG" in sf.available_formats() and "OPUS" in sf.available_subtypes("OGG")
lock = threading.Lock()


def preset_voices():
    try:
        return [{"id": str(voice_id), "label": str(label)} for label, voice_id in engine.list_preset_voices()]
    except Exception:
        return []


VOICES = preset_voices()


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class RequestError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def clone_voices():
    found = []
    if not os.path.isdir(CLONES):
        return found
    for name in sorted(os.listdir(CLONES)):
        folder = os.path.join(CLONES, name)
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
        found.append({"id": "clone:" + name, "label": meta.get("name") or name, "kind": "clone", "ref": ref})
    return found


def as_audio(result):
    if isinstance(result, (list, tuple)):
        result = result[0]
    if hasattr(result, "detach"):
        result = result.detach().float().cpu().numpy()
    return np.squeeze(np.asarray(result, dtype=np.float32))


def encode_audio(audio, rate, fmt):
    if fmt.lower() == "opus" and HAS_OPUS:
        try:
            buf = io.BytesIO()
            sf.write(buf, audio, rate, format="OGG", subtype="OPUS")
            return buf.getvalue(), "audio/ogg"
        except Exception:
            traceback.print_exc()
    buf = io.BytesIO()
    sf.write(buf, audio, rate, format="WAV", subtype="PCM_16")
    return buf.getvalue(), "audio/wav"


def do_tts(body):
    text = str(body.get("text") or "").strip()[:400]
    if not text:
        raise RequestError(400, "Thiếu text")
    voice = str(body.get("voice") or "")
    with lock:
        if voice.startswith("clone:"):
            match = next((v for v in clone_voices() if v["id"] == voice), None)
            if match is None:
                raise RequestError(404, "'Không có giọng " + voice + "'")
            result = engine.infer(text=text, ref_audio=match["ref"])
        elif voice:
            result = engine.infer(text=text, voice=voice)
        else:
            result = engine.infer(text=text)
        rate = getattr(engine, "sample_rate", None) or 48000
    return encode_audio(as_audio(result), rate, str(body.get("format") or "wav"))


def do_clone(body):
    name = " ".join(str(body.get("name") or "").split())[:40]
    raw = base64.b64decode(str(body.get("audio_b64") or ""))
    if not name:
        raise RequestError(400, "Cần tên giọng")
    if len(raw) < SAMPLE_MIN or len(raw) > SAMPLE_MAX:
        raise RequestError(400, "File mẫu rỗng hoặc quá lớn (tối đa 25 MB)")
    try:
        with sf.SoundFile(io.BytesIO(raw)) as f:
            rate = f.samplerate
            mono = f.read(frames=REF_SECONDS * rate, dtype="float32", always_2d=True).mean(axis=1)
    except Exception:
        raise RequestError(400, "Không đọc được file (dùng mp3 / wav / ogg / flac)")
    if len(mono) < 3 * rate:
        raise RequestError(400, "File mẫu quá ngắn, cần ít nhất 3 giây")
    folder_name = uuid.uuid4().hex[:10]
    folder = os.path.join(CLONES, folder_name)
    os.makedirs(folder)
    ref = os.path.join(folder, "ref.wav")
    try:
        sf.write(ref, mono, rate)
        with open(os.path.join(folder, "meta.json"), "w", encoding="utf-8") as f:
            json.dump({"name": name, "at": int(time.time())}, f, ensure_ascii=False)
        with lock:
            engine.infer(text="Xin chào.", ref_audio=ref)
    except Exception as e:
        traceback.print_exc()
        shutil.rmtree(folder, ignore_errors=True)
        raise RequestError(400, "Clone lỗi: " + str(e)[:160])
    return {"ok": True, "id": "clone:" + folder_name}


def do_delete(body):
    voice_id = str(body.get("id") or "")
    if not CLONE_ID.fullmatch(voice_id):
        raise RequestError(400, "Chỉ xoá được giọng đã clone")
    folder = os.path.join(CLONES, voice_id[len("clone:"):])
    if os.path.isdir(folder):
        shutil.rmtree(folder, ignore_errors=True)
    return {"ok": True}


POST_ROUTES = [("/clone", do_clone), ("/voice/delete", do_delete), ("/tts", do_tts)]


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
            self.send_json(200, {"ok": True, "ram": True, "opus": HAS_OPUS, "clone": True})
        elif self.path.startswith("/voices"):
            voices = list(VOICES) + [{"id": v["id"], "label": v["label"], "kind": "clone"} for v in clone_voices()]
            self.send_json(200, voices)
        else:
            self.send_json(404, {"ok": False})

    def do_POST(self):
        if not self.trusted():
            return
        if self.headers.get_content_type() != "application/json":
            self.refuse(415, "Cần Content-Type application/json")
            return
        text = self.headers.get("Content-Length")
        if text is not None and not text.isdigit():
            self.refuse(400, "Content-Length không hợp lệ")
            return
        length = int(text) if text else 0
        if length > BODY_LIMIT:
            self.refuse(413, "Yêu cầu quá lớn")
            return
        try:
            raw = self.read_body(length)
        except (OSError, ConnectionError, TimeoutError):
            self.close_connection = True
            return
        try:
            body = json.loads(raw.decode("utf-8")) if raw else {}
            handle = next((r[1] for r in POST_ROUTES if self.path.startswith(r[0])), None)
            if handle is None:
                self.send_json(404, {"ok": False})
                return
            answer = handle(body)
        except RequestError as e:
            self.send_json(e.status, {"ok": False, "error": e.message})
            return
        except Exception as e:
            traceback.print_exc()
            self.send_json(500, {"ok": False, "error": str(e)})
            return
        if isinstance(answer, tuple):
            self.send_bytes(200, answer[0], answer[1])
        else:
            self.send_json(200, answer)


say({"type": "ready", "loadSec": round(time.time() - T0, 1), "voices": len(VOICES), "opus": HAS_OPUS})
server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
server.serve_forever()
