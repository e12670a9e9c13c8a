#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that holds every HTTP request for a while before passing it on, as a
far server would (one round trip per request): latency_proxy.py LISTEN_PORT TARGET_PORT DELAY_MS.
Prints "ready" once it listens."""
import asyncio
import sys

METHODS = (b"GET ", b"HEAD ", b"POST ")


async def pipe(reader, writer, delay):
    try:
        while True:
            chunk = await reader.read(1 << 16)
            if not chunk:
                break
            if delay and chunk.startswith(METHODS):
                await asyncio.sleep(delay)
            writer.write(chunk)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def handle(client_reader, client_writer, target_port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, server_writer, delay), pipe(server_reader, client_writer, 0))


async def main():
    listen_port, target_port, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000.0
    server = await asyncio.start_server(lambda r, w: handle(r, w, target_port, delay), "127.0.0.1", listen_port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
