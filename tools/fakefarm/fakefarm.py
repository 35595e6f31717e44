#!/usr/bin/env python3
"""The Velmora Farm service double for tests: `fakefarm.py --port PORT --data DIR [--seed FILE]`.

Prints its base URL on stdout once it serves, and stops on SIGTERM or SIGINT.
"""

import sys

# The double runs from the source tree; keep it free of bytecode caches.
sys.dont_write_bytecode = True

import argparse
import json
import pathlib
import signal
import threading

from farm.api import FarmApi
from farm.bucket import Bucket, BucketControl
from farm.control import Control
from farm.downloads import Downloads
from farm.plugin_states import PluginStates
from farm.plugins import PluginBundles
from farm.updates import Updates
from farm.httpd import CONTROL_PREFIX, Dispatcher, Router, Server
from farm.realtime import Realtime
from farm.render import RenderBoard, RenderCreate
from farm.sidecars import SidecarSigning
from farm.s3 import S3Control, S3Listing, SpacesApi, error_response
from farm.state import Farm, Traffic
from farm.storage import STORAGE_PREFIX, ObjectStorage

DEFAULT_SEED = pathlib.Path(__file__).resolve().parent / "default_seed.json"
# The TLS listener's certificate, issued by the test authority tls/ca.pem that only tests and the e2e build trust.
TLS_FILES = tuple(str(pathlib.Path(__file__).resolve().parent / "tls" / name) for name in ("server.pem", "server.key"))


def _parse_args(argv):
    parser = argparse.ArgumentParser(description="Velmora Farm service double (127.0.0.1 only)")
    parser.add_argument("--port", type=int, required=True, help="port to listen on; 0 picks a free one")
    parser.add_argument("--tls-port", type=int, default=18481,
                        help="port of the HTTPS listener (plug-in bundles and every other route); 0 picks a free one")
    parser.add_argument("--data", type=pathlib.Path, required=True, help="folder for the double's files")
    parser.add_argument("--seed", type=pathlib.Path, default=DEFAULT_SEED, help="JSON seed of users and registry")
    return parser.parse_args(argv)


def _load_seed(path):
    seed = json.loads(path.read_text(encoding="utf-8"))
    if not isinstance(seed, dict):
        raise ValueError("the seed must be a JSON object")
    if not isinstance(seed.get("users", []), list):
        raise ValueError('the seed\'s "users" must be a list')
    for name in ("plugins", "software"):
        if not isinstance(seed.get(name, {}), dict):
            raise ValueError(f'the seed\'s "{name}" must be an object keyed by DCC name')
    return seed


def main(argv=None):
    args = _parse_args(argv)
    try:
        seed = _load_seed(args.seed)
        args.data.mkdir(parents=True, exist_ok=True)
        storage = ObjectStorage(args.data / "objects")
        farm = Farm(seed, storage)
    except (OSError, ValueError) as error:
        print(f"fakefarm: {error}", file=sys.stderr)
        return 2

    traffic = Traffic()
    listing = S3Listing(storage)
    bucket = Bucket(storage, listing.record)
    board = RenderBoard(farm)
    downloads = Downloads(farm)
    creates = RenderCreate(farm)
    sidecars = SidecarSigning(farm)
    updates = Updates()
    bundles = PluginBundles(farm, str(args.data / "plugins"))
    plugin_states = PluginStates(farm)
    realtime = Realtime(farm)
    control = Control(farm, traffic)
    control_router = Router()
    # Registered first so that it wins: a reset also clears the storage's credentials, faults, counters and GET
    # log, the render board and the download signing's counts and answer form (the farm's own reset empties the
    # store).
    control_router.add(
        "POST",
        CONTROL_PREFIX + "reset",
        lambda r: (listing.reset(), bucket.reset(), board.reset(), downloads.reset(), creates.reset(), updates.reset(),
                   bundles.reset(), plugin_states.reset(), sidecars.reset(), realtime.reset(), control.reset(r))[-1],
    )
    control.register(control_router)
    S3Control(listing).register(control_router)
    BucketControl(bucket, storage).register(control_router)
    board.register_control(control_router)
    downloads.register_control(control_router)
    creates.register_control(control_router)
    realtime.register_control(control_router)
    sidecars.register_control(control_router)
    updates.register_control(control_router)
    bundles.register_control(control_router)
    plugin_states.register_control(control_router)
    # Ahead of the farm's own routes, so that its sign-sidecars route is this one.
    api_router = FarmApi(farm).register(sidecars.register(Router()))
    SpacesApi(farm, listing).register(api_router)
    board.register(api_router)
    downloads.register(api_router)
    creates.register(api_router)
    updates.register(api_router)
    bundles.register(api_router)
    plugin_states.register(api_router)
    realtime.register(api_router)
    service = Dispatcher(traffic, control_router, api_router)

    def dispatch(request):
        # The bucket's virtual host (reached through the client's connect_to) and the presigned URLs' path are
        # the storage, not the service.
        if listing.claims(request):
            return listing.handle(request)
        if bucket.claims(request):
            return bucket.handle(request)
        return service(request)

    def length_required():
        return error_response(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")

    def streams_body(path):
        return path.startswith(STORAGE_PREFIX)

    try:
        server = Server(args.port, dispatch, traffic, streams_body=streams_body, length_required=length_required)
        tls_server = Server(args.tls_port, dispatch, traffic, streams_body=streams_body,
                            length_required=length_required, tls=TLS_FILES)
    except OSError as error:
        print(f"fakefarm: {error}", file=sys.stderr)
        return 2
    farm.bind(server.base_url, tls_server.base_url)
    threading.Thread(target=tls_server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def stop(*_):
        # shutdown() waits for the serving loop, which runs on this very thread.
        threading.Thread(target=lambda: (tls_server.shutdown(), server.shutdown()), daemon=True).start()

    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, stop)

    print(server.base_url, flush=True)
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    tls_server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
