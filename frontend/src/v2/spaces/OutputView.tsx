// The render output folder at the root of the space, shown as the jobs it holds: the newest jobs of the account
// name their folders; a folder named by digits alone is an older job that opens on the web.
import { useEffect, useState } from 'preact/hooks';

import { invoke } from '../../ipc';
import { useI18n } from '../../i18n/provider';
import { progressOf, stageLabel, stageOf, stageTone } from '../../jobs/model';
import { captureAccount, isCurrentAccount } from '../../shell/account';
import { WebPage, openExternal } from '../../shell/external';
import { useRouter } from '../../shell/router';
import { segmentsOf, type SpaceNode } from '../../spaces/rules';
import { opensIn } from './parts';

export interface OutputJob {
  id: number;
  scene: string;
  status: string | null;
  progress: unknown;
  createdAt: string | null;
  /** null: the local state could not be read. */
  local: boolean | null;
}

export interface OutputJobs {
  byFolder: Map<string, OutputJob>;
  pageN: number;
}

/** The newest jobs by the name of their output folder; null until they have arrived. */
export function useOutputJobs(active: boolean): OutputJobs | null {
  const [jobs, setJobs] = useState<OutputJobs | null>(null);
  useEffect(() => {
    if (!active) return;
    let live = true;
    const stamp = captureAccount();
    void (async () => {
      let list: unknown;
      try {
        list = await invoke<unknown>('render_job_meta');
      } catch {
        list = [];
      }
      const metas = (Array.isArray(list) ? list : []).filter((m): m is Record<string, unknown> => typeof m?.job_id === 'number');
      const found = await Promise.all(
        metas.map(async (m) => {
          const id = m.job_id as number;
          const sceneName = typeof m.scene_name === 'string' && m.scene_name ? m.scene_name : null;
          let prefix: unknown;
          try {
            prefix = await invoke<unknown>('job_output_prefix', { backendJobId: id });
          } catch {
            return null;
          }
          const folder = typeof prefix === 'string' ? segmentsOf(prefix).pop() : undefined;
          if (!folder) return null;
          let local: boolean | null = null;
          try {
            const state = await invoke<{ present?: unknown }>('output_local_state', { backendJobId: id, sceneName });
            local = state?.present === true;
          } catch {
            local = null;
          }
          const job: OutputJob = {
            id,
            scene: sceneName ?? `#${id}`,
            status: typeof m.job_status === 'string' ? m.job_status : null,
            progress: m.render_progress,
            createdAt: typeof m.created_at === 'string' ? m.created_at : null,
            local,
          };
          return [folder, job] as const;
        }),
      );
      if (!live || !isCurrentAccount(stamp)) return;
      setJobs({ byFolder: new Map(found.filter((f): f is readonly [string, OutputJob] => f !== null)), pageN: metas.length });
    })();
    return () => void (live = false);
  }, [active]);
  return jobs;
}

export function OutputView({ folders, jobs, wide, offline }: { folders: SpaceNode[]; jobs: OutputJobs; wide: boolean; offline: boolean }) {
  const { t, formatDate } = useI18n();
  const router = useRouter();
  return (
    <div class="v2-spaces__output">
      <p class="v2-job__sub">{t('app_v2.spaces.output.caption', { pageN: jobs.pageN })}</p>
      <table class="v2-spaces__table">
        <thead>
          <tr>
            <th scope="col">{t(wide ? 'app_v2.spaces.output.col_folder' : 'app_v2.spaces.output.col_folder_narrow')}</th>
            <th scope="col">{t('app_v2.spaces.output.col_status')}</th>
            {wide ? <th scope="col">{t('app_v2.spaces.output.col_local')}</th> : null}
            <th scope="col">
              <span class="v2-sr-only">{t('app_v2.spaces.output.col_open')}</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {folders.map((node) => {
            const job = jobs.byFolder.get(node.name);
            if (job) {
              const stage = stageOf(job.status);
              const progress = progressOf(job.status, job.progress);
              const created = job.createdAt ? Date.parse(job.createdAt) : NaN;
              const local = job.local === null ? null : t(job.local ? 'app_v2.spaces.output.local_yes' : 'app_v2.spaces.output.local_no');
              return (
                <tr key={node.key} data-key={node.key}>
                  <td>
                    <span class="v2-spaces__name">{job.scene}</span> <span class="v2-mono">#{job.id}</span>
                    {Number.isFinite(created) ? (
                      <span class="v2-job__sub">
                        {' · '}
                        {t('app_v2.spaces.output.submitted')} {formatDate(created, { dateStyle: 'medium', timeStyle: 'short' })}
                      </span>
                    ) : null}
                    {!wide && local ? <span class="v2-job__sub">{local}</span> : null}
                  </td>
                  <td>
                    <span class={`v2-badge v2-badge--${stageTone(stage)}`}>{t(stageLabel(stage))}</span>
                    {progress.kind === 'bar' && progress.pct !== null ? <span class="v2-job__sub"> {t('app_v2.common.percent', { pct: progress.pct })}</span> : null}
                  </td>
                  {wide ? <td>{local}</td> : null}
                  <td>
                    <button
                      type="button"
                      class="v2-button v2-button--small"
                      disabled={offline}
                      title={offline ? t('app_v2.spaces.output.open_job_offline') : undefined}
                      onClick={() => router.navigate(`/jobs/${job.id}?tab=output`)}
                    >
                      {t('app_v2.spaces.output.open_job')}
                    </button>
                  </td>
                </tr>
              );
            }
            if (/^\d+$/.test(node.name)) {
              const url = `${WebPage.renderDashboard}/${node.name}`;
              return (
                <tr key={node.key} data-key={node.key}>
                  <td>
                    <span class="v2-mono">#{node.name}</span>
                  </td>
                  <td>{t('app_v2.spaces.output.not_listed')}</td>
                  {wide ? <td /> : null}
                  <td>
                    <button
                      type="button"
                      class="v2-button v2-button--small"
                      title={`${t('app_v2.spaces.output.web_title', { id: node.name })} — ${opensIn(t, url)}`}
                      onClick={() => openExternal(url)}
                    >
                      {t(wide ? 'app_v2.spaces.output.web' : 'app_v2.spaces.output.web_narrow')}
                    </button>
                  </td>
                </tr>
              );
            }
            return (
              <tr key={node.key} data-key={node.key}>
                <td>{node.name}</td>
                <td />
                {wide ? <td /> : null}
                <td />
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
