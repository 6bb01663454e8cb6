# Tarvelo in cloud mode: one container runs one robot, unattended, configured
# from the cloud database. Build:  docker build -t tarvelo .
# Run (see the README, "Cloud mode"), with the robot's own volume as /app: it
# keeps what a run leaves for the next one (a session close the database did
# not take, the credentials key), which a container without it loses at
# `docker rm`:
#   docker run -d --name robot-7 --env-file robot.env --stop-timeout 60 \
#     -v robot-7:/app tarvelo --robot-id 7
# No secret is part of the image: the database setting (TARVELO_DB_URL or the
# DB_* variables) and the panel key come from the environment at run time.

# --- build: the same commands as CI (dependencies, then the default preset) --
FROM debian:12 AS build
WORKDIR /src
COPY . .
ENV CCACHE_DISABLE=1
RUN ./scripts/install-deps \
 && cmake --preset default \
 && cmake --build --preset default --target tarvelo cloud_schema

# --- runtime: the program, its translations and only its runtime libraries ---
FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      ca-certificates tzdata \
      libc6 libgcc-s1 libstdc++6 libssl3 libcurl4 libmariadb3 libfmt9 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --user-group --home-dir /app --shell /usr/sbin/nologin tarvelo \
 && mkdir -p /app \
 && chown tarvelo:tarvelo /app \
 && chmod 0700 /app
# The program's own folder (read only); the working folder /app holds what a
# run writes: the session clock file .session_started_at, a session close the
# database did not take (.session_close_pending), the credentials key.
COPY --from=build /src/build/default/tarvelo /src/build/default/cloud_schema /opt/tarvelo/
COPY --from=build /src/build/default/locales /opt/tarvelo/locales
COPY --from=build /src/version.json /src/config.sample.txt /opt/tarvelo/
WORKDIR /app
USER tarvelo
STOPSIGNAL SIGTERM
ENTRYPOINT ["/opt/tarvelo/tarvelo"]
