// A screen whose code is fetched the first time it is shown; it renders nothing until then.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import type { Params } from '../shell/router';

type Screen = ComponentType<{ params: Params }>;

export function lazyScreen(load: () => Promise<Screen>): Screen {
  let loaded: Screen | null = null;
  let loading: Promise<Screen> | null = null;
  return function Lazy(props: { params: Params }) {
    const [Component, setComponent] = useState<Screen | null>(() => loaded);
    useEffect(() => {
      if (Component) return;
      let live = true;
      loading ??= load().then((c) => (loaded = c));
      loading.then(
        (c) => live && setComponent(() => c),
        () => {
          loading = null;
        },
      );
      return () => {
        live = false;
      };
    }, []);
    return Component ? <Component {...props} /> : null;
  };
}
