// Pages of the service's web site and help centre. They open in the user's browser through `open_external`,
// which lets through only secure pages on the service's domain; a failure to open is not the screen's concern.
import { invoke } from '../ipc';

export const SITE = 'https://velmorafarm.com';
export const HELP = 'https://help.velmorafarm.com';

export const WebPage = {
  register: `${SITE}/account/register`,
  forgotPassword: `${SITE}/account/forgot-password`,
  resendVerification: `${SITE}/account/resend-verification`,
  signIn: `${SITE}/account/sign-in`,
  disabledAccount: `${SITE}/your-account-is-banned`,
  accountSettings: `${SITE}/account/settings`,
  buyCredits: `${SITE}/account/buy-credits`,
  supportTickets: `${SITE}/account/support-tickets`,
  renderDashboard: `${SITE}/account/render-dashboard`,
  howItWorks: `${HELP}/en/collections/desktop-app`,
  supportPortal: `${HELP}/en/collections/rendering`,
} as const;

export function openExternal(url: string): void {
  invoke('open_external', { url }).catch(() => {});
}
